// The small system and text helpers: Base64 in both encodings and their
// errors, Go's decimal parsing, the rune quoting of JSON syntax errors, errno
// texts, and whole writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/util/sys.h"
#include "platform/util/text.h"

namespace platform::util {
namespace {

// Runs the text helpers over tables of inputs and expected results, and the descriptor helpers
// against in-memory files. Fallible helpers return either a value or an error, so each test checks
// which one it holds before reading it. Base64 and parsing cases pin down exact results and error
// texts; the writing tests read the file back through contents and compare every byte.
TEST(Base64Test, EncodingsRoundTrip) {
  struct Case {
    std::string in, padded, raw;
  };
  // The rows with raw bytes give an explicit length, since a C string would end at the first zero
  // byte.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "+/+/"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(Base64Encode(c.in), c.padded);
    EXPECT_EQ(Base64RawEncode(c.in), c.raw);
    auto back = Base64Decode(c.padded);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.in);
    auto rawBack = Base64RawDecode(c.raw);
    ASSERT_TRUE(rawBack.has_value()) << rawBack.error().Text();
    EXPECT_EQ(*rawBack, c.in);
  }
}

TEST(Base64Test, StrictDecodingSkipsLineBreaksAndNamesTheBadByte) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: fails
    std::string err;
  };
  // Offsets count bytes of the input, line breaks included: in "\nZm9v=" the stray padding is byte
  // 5. An incomplete last group is reported at its first symbol, so "Zg" fails at 0 and "Zm9vY" at
  // 4, after one full group.
  const Case cases[] = {
      {"Zm9v\nYmFy\r\n", "foobar", ""},
      {"Zg=\n=", "f", ""},
      {"Zg", std::nullopt, "illegal base64 data at input byte 0"},
      {"Zm9vY", std::nullopt, "illegal base64 data at input byte 4"},
      {"Zm9v-_==", std::nullopt, "illegal base64 data at input byte 4"},
      {"Zm 9v", std::nullopt, "illegal base64 data at input byte 2"},
      {"Z===", std::nullopt, "illegal base64 data at input byte 1"},
      {"Zg==Zg==", std::nullopt, "illegal base64 data at input byte 2"},
      {"Zm=v", std::nullopt, "illegal base64 data at input byte 3"},
      {"\nZm9v=", std::nullopt, "illegal base64 data at input byte 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Base64Decode(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(Base64Test, RawDecodingRefusesPaddingForeignBytesAndLoneSymbols) {
  struct Case {
    std::string in, err;
  };
  // Without padding in the alphabet, "=" is a foreign byte like any other: "Zg==" fails at byte 2,
  // the first "=".
  const Case cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm9v-_", "illegal base64 data at input byte 4"},
      {"Z", "illegal base64 data at input byte 1"},
      {"Zm9vY", "illegal base64 data at input byte 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Base64RawDecode(c.in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(ParseInt64Test, ReadsWhatGoAtoiReads) {
  struct Case {
    std::string in;
    std::optional<int64_t> out;
  };
  // The lowest value's magnitude is one more than the highest value's, so a parser that reads
  // digits into a positive int64_t and negates afterwards would lose INT64_MIN. One sign at most
  // is taken, and blanks, base prefixes and fractions are refused rather than skipped.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},   // one past the top
      {"-9223372036854775809", std::nullopt},  // one past the bottom
      {"18446744073709551616", std::nullopt},  // past uint64 too
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make the blanks in " 1" and "1 " visible in a failure message.
    SCOPED_TRACE("\"" + c.in + "\"");
    EXPECT_EQ(ParseInt64(c.in), c.out);
  }
}

TEST(QuoteJSONCharTest, QuotesAsARuneLiteral) {
  struct Case {
    unsigned char c;
    std::string shortForm, hexForm;
  };
  // The two forms differ just for newline, carriage return and tab, where Hex gives the byte's
  // number instead of the short escape: '\x0a' for '\n'.
  const Case cases[] = {
      {'x', "'x'", "'x'"},          {'"', "'\"'", "'\"'"},        {'\\', "'\\'", "'\\'"},
      {'\'', "'\\''", "'\\''"},     {'\n', "'\\n'", "'\\x0a'"},   {'\r', "'\\r'", "'\\x0d'"},
      {'\t', "'\\t'", "'\\x09'"},   {0x00, "'\\x00'", "'\\x00'"}, {0x1f, "'\\x1f'", "'\\x1f'"},
      {0x7f, "'\\x7f'", "'\\x7f'"}, {0xc3, "'\\xc3'", "'\\xc3'"}, {0xff, "'\\xff'", "'\\xff'"},
  };
  for (const auto& c : cases) {
    // As an int the byte prints as a number; as a character, control bytes would garble the
    // message.
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(QuoteJSONChar(c.c), c.shortForm);
    EXPECT_EQ(QuoteJSONChar(c.c, ControlQuote::Hex), c.hexForm);
  }
}

TEST(ErrnoTextTest, LowersTheFirstLetterUnlessAnAcronymOpens) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // glibc's text for EDOTDOT opens with an acronym.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

std::string contents(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  // pread takes its own offset, so the file is read from the start even though writing left the
  // descriptor's position at the end. A read error ends the loop just as end of file does.
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
  return out;
}

TEST(WriteAllTest, WritesEverythingOrReportsTheErrno) {
  int fd = ::memfd_create("w", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string big(1 << 20, 'a');
  ASSERT_TRUE(WriteAll(fd, big).has_value());
  EXPECT_EQ(contents(fd), big);
  ::close(fd);

  auto failed = WriteAll(fd, "x");  // closed
  ASSERT_FALSE(failed.has_value());
  // The error is the bare errno number, which ErrnoText can turn into words.
  EXPECT_EQ(failed.error(), EBADF);
}

TEST(DupFdTest, CopyIsAboveTheStandardStreamsAndCloseOnExec) {
  auto d = DupFd(2);
  ASSERT_TRUE(d.has_value()) << ErrnoText(d.error());
  EXPECT_GE(*d, 3);
  // A plain dup would leave this flag clear on the copy, and the descriptor would leak into
  // programs started later.
  EXPECT_TRUE(::fcntl(*d, F_GETFD) & FD_CLOEXEC);
  ::close(*d);
  auto bad = DupFd(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), EBADF);
}

TEST(LineWriterTest, LinesFromManyThreadsStayWhole) {
  int fd = ::memfd_create("lines", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineWriter w(fd);
  const std::string line = std::string(3000, 'x') + "\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // A failed ASSERT leaves only this lambda, so that thread stops writing but can still be
      // joined.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.Write(line).has_value());
    });
  }
  // The threads use w and line by reference, and the file is complete only once they have all
  // ended.
  for (auto& t : threads) t.join();
  std::string all = contents(fd);
  ASSERT_EQ(all.size(), 8u * 50u * line.size());
  // All lines are equal, so the order of the threads does not matter. Each 3001-byte slice must
  // have its newline at the end; two writes mixed together would put one elsewhere.
  for (size_t off = 0; off < all.size(); off += line.size()) {
    ASSERT_EQ(all.compare(off, line.size(), line), 0) << "line at " << off;
  }
  ::close(fd);
}

}  // namespace
}  // namespace platform::util
