// The typed re-encoding of every shape: realistic objects in, exactly the
// shape's fields out in their written-back forms; type mismatches fail cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "pkg/resources/resources.h"
#include "platform/json/json.h"
#include "tests/support/env.h"

namespace pkg::resources {
namespace {

namespace json = boost::json;

// Resolves the name through SourcePath and reads the file whole. A file that cannot be opened is
// recorded as a failure with its path, but the function still returns, then with empty text.
// EXPECT is used because the ASSERT macros need a function that returns void.
std::string readFixture(std::string_view name) {
  const std::string path =
      testsupport::SourcePath("tests/pkg/resources/testdata/" + std::string(name));
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text that does not parse marks the test as failed and comes back as a JSON null, so the caller
// carries on. A null document decodes successfully to an empty record, so when several failures
// are reported, the one recorded here is the one to look at first.
json::value parse(std::string_view text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Text());
  return v ? *v : json::value();
}

// Values are compared as written text, so a member that is null, empty or missing gives three
// different results. The literal expectations in the tests list members in name order, and a new
// one has to do the same.
std::string canonical(const json::value& v) { return platform::json::Write(v); }

// Goes through the typed record T rather than copying JSON: members T has no field for are lost on
// the way, and always-written members appear even if the input lacked them. A decode error is
// passed on with its text intact, which MismatchTest compares word for word. Encoding has no
// failure path here.
template <class T>
platform::errors::Result<json::object> roundTrip(const json::value& in) {
  auto rec = Decode<T>(in);
  if (!rec) return platform::errors::Fail(rec.error());
  return Encode(*rec);
}

// Both input and expected are fixture file names, not JSON text. The function object hides the
// record type, so that one parameterized test can run shapes that are unrelated C++ types.
struct RoundTripCase {
  std::string_view input;
  std::string_view expected;
  std::function<platform::errors::Result<json::object>(const json::value&)> reencode;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RoundTripCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.input; }

// Holds no state; it binds the parameter type to the TEST_P below.
class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// The expected file is parsed and written again but not sent through reencode. Its whitespace
// therefore does not matter, while an extra or missing member in it still shows up instead of
// being normalized away along with the result.
TEST_P(RoundTripTest, GivesExactlyTheShapeInNormalForm) {
  const auto& tc = GetParam();
  const json::value in = parse(readFixture(tc.input));
  const json::value want = parse(readFixture(tc.expected));
  auto got = tc.reencode(in);
  // Has to be an ASSERT: the lines after it dereference got, which is valid only when it holds a
  // value.
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(canonical(*got), canonical(want));
  // The written form is a fixed point: re-encoding it changes nothing.
  auto again = tc.reencode(json::value(*got));
  // The second pass shows that the decoder accepts what the encoder writes, including forms the
  // fixture itself did not use, such as members the encoder added.
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(canonical(*again), canonical(*got));
}

// A new shape or fixture needs a pair of files in testdata and one entry here, with the function
// instantiated for the matching record type. The name generator at the end derives the test name
// from the input file, so no two entries may share an input.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RoundTripTest,
    testing::Values(
        RoundTripCase{"namespace.json", "namespace.expected.json", roundTrip<Namespace>},
        RoundTripCase{"package_install.json", "package_install.expected.json",
                      roundTrip<PackageInstall>},
        RoundTripCase{"package_install_minimal.json", "package_install_minimal.expected.json",
                      roundTrip<PackageInstall>},
        RoundTripCase{"volume_snapshot.json", "volume_snapshot.expected.json",
                      roundTrip<VolumeSnapshot>},
        RoundTripCase{"app.json", "app.expected.json", roundTrip<App>},
        RoundTripCase{"config_map.json", "config_map.expected.json", roundTrip<ConfigMap>},
        RoundTripCase{"backup.json", "backup.expected.json", roundTrip<Backup>}),
    [](const testing::TestParamInfo<RoundTripCase>& info) {
      // The test name is the part before the first dot: "package_install_minimal.json" gives
      // package_install_minimal. GoogleTest accepts only letters, digits and underscores in these
      // names, so a fixture file with a dash before the dot could not be used. Without a dot, find
      // returns npos and substr keeps the whole name.
      const std::string_view in = info.param.input;
      return std::string(in.substr(0, in.find('.')));
    });

// Looks at the decoded fields directly, because the written form can hide what a record holds,
// such as the fraction of a time. The expected values come from the fixtures, so editing a fixture
// means updating this test as well as the .expected.json file.
TEST(ShapesTest, DecodedRecordsHoldWhatTheActionsRead) {
  auto ns = Decode<Namespace>(parse(readFixture("namespace.json")));
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  EXPECT_EQ(ns->Metadata.Name, "team-a");
  EXPECT_EQ(ns->Metadata.Labels.at("kapp.k14s.io/app"), "1714557600123456789");
  // The size is asserted before indexing, since operator[] on a vector that is too short is
  // undefined behaviour and would not give a readable failure. The other lists in this test are
  // guarded in the same way.
  ASSERT_EQ(ns->Metadata.ManagedFields.size(), 1u);
  EXPECT_EQ(ns->Metadata.ManagedFields[0].Time->Format(), "2024-05-01T08:00:00Z");
  // Format stops at whole seconds, but the record keeps the fraction: 123'000'000 nanoseconds is
  // the .123 s that the text above does not show.
  EXPECT_EQ(ns->Metadata.ManagedFields[0].Time->nanos, 123'000'000);

  auto pi = Decode<PackageInstall>(parse(readFixture("package_install.json")));
  ASSERT_TRUE(pi.has_value()) << pi.error().Text();
  EXPECT_EQ(pi->Metadata.Namespace, "carvel-packages");
  EXPECT_EQ(pi->Metadata.Annotations.at("packaging.carvel.dev/package-ServiceAccount"),
            "cert-manager-sa");
  EXPECT_EQ(pi->Spec.ServiceAccountName, "cert-manager-sa");
  ASSERT_EQ(pi->Spec.Values.size(), 2u);
  EXPECT_EQ(pi->Spec.Values[0].SecretRef->Name, "cert-manager-values");
  // An entry without a secretRef still takes its place in the list, with the optional left empty.
  // Code that walks Values must test SecretRef before using it.
  EXPECT_FALSE(pi->Spec.Values[1].SecretRef.has_value());
  // Durations are held in nanoseconds: 600'000'000'000 is 600 seconds, or ten minutes.
  EXPECT_EQ(pi->Spec.SyncPeriod->nanos, 600'000'000'000);

  auto app = Decode<App>(parse(readFixture("app.json")));
  ASSERT_TRUE(app.has_value()) << app.error().Text();
  // at() is used here without a size check, because it throws on an empty list and GoogleTest
  // reports the exception as a failure.
  EXPECT_EQ(app->Metadata.OwnerReferences.at(0).Kind, "PackageInstall");
  EXPECT_EQ(app->Metadata.OwnerReferences.at(0).Name, "cert-manager-install");
  ASSERT_EQ(app->Spec.Fetch.size(), 2u);
  EXPECT_EQ(app->Spec.Fetch[0].ImgpkgBundle->SecretRef->Name, "registry-creds");
  // Each fetch entry keeps one optional per source type. The first has ImgpkgBundle set and the
  // second has Git, so the presence of a member is what tells the kinds of entry apart.
  EXPECT_FALSE(app->Spec.Fetch[1].ImgpkgBundle.has_value());
  EXPECT_TRUE(app->Spec.Fetch[1].Git.has_value());
  ASSERT_EQ(app->Spec.Template.size(), 2u);
  const auto& vf = app->Spec.Template[0].Ytt->ValuesFrom;
  ASSERT_EQ(vf.size(), 4u);
  // The third entry names both a secret and a config map, and the decoder keeps both. It does not
  // treat them as alternatives, so a reader of ValuesFrom has to handle the two independently.
  EXPECT_EQ(vf[2].SecretRef->Name, "both-secret");
  EXPECT_EQ(vf[2].ConfigMapRef->Name, "both-config");
  EXPECT_FALSE(vf[3].SecretRef.has_value());
  EXPECT_FALSE(app->Spec.Template[1].Ytt.has_value());
  // The label is one string in key=value form. Its key and value match the label that the
  // namespace fixture carries in its map, checked at the top of this test.
  EXPECT_EQ(app->Status.Deploy->Kapp->AssociatedResources.Label,
            "kapp.k14s.io/app=1714557600123456789");

  auto backup = Decode<Backup>(parse(readFixture("backup.json")));
  ASSERT_TRUE(backup.has_value()) << backup.error().Text();
  // The patterns are held as plain text: "team-*" and "b?" come back unexpanded, so matching them
  // against namespace names is left to whoever reads the record.
  EXPECT_EQ(backup->Spec.IncludedNamespaces, (std::vector<std::string>{"team-*", "b?"}));
  EXPECT_EQ(backup->Spec.ExcludedNamespaces, (std::vector<std::string>{"kube-system"}));
}

// The annotation is set on a record whose input had no annotations at all. Absent annotations
// decode to an empty map, so operator[] can insert straight away, and Encode then has to bring
// back a member that the input did not have.
TEST(ShapesTest, AnnotationAddedToAnItemWithoutAnnotationsIsTheOnlyOne) {
  auto pi = Decode<PackageInstall>(parse(readFixture("package_install_minimal.json")));
  ASSERT_TRUE(pi.has_value());
  pi->Metadata.Annotations["backup.orvanta.io/must-include-additional-items"] = "true";
  const json::object out = Encode(*pi);
  // If Encode dropped the map, at() would throw and fail the test. Comparing the whole object also
  // proves that no other annotation was added.
  EXPECT_EQ(canonical(out.at("metadata").at("annotations")),
            R"({"backup.orvanta.io/must-include-additional-items":"true"})");
}

// Nulls leave fields empty; a null list or map element is the element's empty
// value; always-written fields come back.
TEST(ShapesTest, NullsLeaveFieldsEmpty) {
  // Puts null in each position that behaves differently: a plain string, an optional time, a map
  // value, list elements of string and struct type, a number, and whole sub-objects.
  const json::value in = parse(R"({
    "apiVersion": null, "kind": "Namespace",
    "metadata": {"name": "n", "labels": {"a": null}, "deletionTimestamp": null,
                 "ownerReferences": [null], "finalizers": [null], "generation": null,
                 "creationTimestamp": null, "managedFields": [{"fieldsV1": null, "time": null}]},
    "spec": null, "status": null})");
  auto got = roundTrip<Namespace>(in);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The two null timestamps part ways here: deletionTimestamp disappears, while creationTimestamp
  // is written as null. The null owner reference becomes an object with its four always-written
  // strings, and the managedFields entry shrinks to {} but stays in the list. Null spec and status
  // come back as {}.
  EXPECT_EQ(canonical(*got),
            R"({"kind":"Namespace","metadata":{"creationTimestamp":null,"finalizers":[""],)"
            R"("labels":{"a":""},"managedFields":[{}],"name":"n","ownerReferences":)"
            R"([{"apiVersion":"","kind":"","name":"","uid":""}]},"spec":{},"status":{}})");

  // Here spec and status are present but nearly empty, which separates an empty list from a null
  // one.
  auto pi = roundTrip<PackageInstall>(parse(
      R"({"spec": {"syncPeriod": null, "cluster": null, "values": null},
          "status": {"conditions": [], "observedGeneration": null}})"));
  ASSERT_TRUE(pi.has_value()) << pi.error().Text();
  // The conditions list stays as [] because it is always written, whereas the null values list is
  // left out. A null observedGeneration turns into 0, and friendlyDescription appears as ""
  // although the input never mentions it. No kind is written, since none was given.
  EXPECT_EQ(canonical(*pi),
            R"({"metadata":{"creationTimestamp":null},"spec":{},)"
            R"("status":{"conditions":[],"friendlyDescription":"","observedGeneration":0}})");
}

// Members that are pointers in the Kubernetes types are written whenever they
// were present, even when false, empty or zero; plain optional fields are not.
TEST(ShapesTest, PresentPointerMembersSurviveEvenWhenEmpty) {
  // Sets pointer members and plain members to the same kind of empty value side by side, so that
  // the written text shows which ones depend on presence and which on content.
  auto vs = roundTrip<VolumeSnapshot>(parse(R"({
    "metadata": {"name": "s", "deletionGracePeriodSeconds": 0, "generation": 0,
                 "deletionTimestamp": "0001-01-01T00:00:00Z", "namespace": "",
                 "ownerReferences": [{"kind": "X", "controller": false}]},
    "spec": {"source": {"persistentVolumeClaimName": ""}, "volumeSnapshotClassName": ""},
    "status": {"readyToUse": false, "restoreSize": "0", "error": {}}})"));
  ASSERT_TRUE(vs.has_value()) << vs.error().Text();
  // deletionGracePeriodSeconds and generation are both 0 in the input, but only the first, a
  // pointer member, is written; the empty namespace is dropped like generation. The
  // deletionTimestamp is present, so its member stays, but it holds the zero time and is therefore
  // written as null.
  EXPECT_EQ(canonical(*vs),
            R"({"metadata":{"creationTimestamp":null,"deletionGracePeriodSeconds":0,)"
            R"("deletionTimestamp":null,"name":"s","ownerReferences":[{"apiVersion":"",)"
            R"("controller":false,"kind":"X","name":"","uid":""}]},)"
            R"("spec":{"source":{"persistentVolumeClaimName":""},"volumeSnapshotClassName":""},)"
            R"("status":{"error":{},"readyToUse":false,"restoreSize":"0"}})");

  // Without status and spec the snapshot keeps its always-written spec.source.
  auto bare = roundTrip<VolumeSnapshot>(parse(R"({"kind": "VolumeSnapshot"})"));
  // The status is left out altogether when it was absent, unlike in the Namespace shape, where a
  // null status is written as {}.
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(
      canonical(*bare),
      R"({"kind":"VolumeSnapshot","metadata":{"creationTimestamp":null},"spec":{"source":{}}})");
}

TEST(ShapesTest, QuantityAndIntegerFieldsAcceptEquivalentJSONNumbers) {
  // The generation 2.0 is accepted because its value is whole; 1.5 in the same field is an error,
  // listed in the MismatchTest table.
  auto vs = Decode<VolumeSnapshot>(
      parse(R"({"status": {"restoreSize": 1073741824}, "metadata": {"generation": 2.0}})"));
  ASSERT_TRUE(vs.has_value()) << vs.error().Text();
  // 1073741824 is 2^30, yet it is not turned into 1Gi: a bare number carries no binary suffix, so
  // it stays decimal.
  EXPECT_EQ(vs->Status->RestoreSize->String(), "1073741824");
  EXPECT_EQ(vs->Metadata.Generation, 2);
  // Blanks around the text are accepted in a JSON field, although Quantity::Parse rejects them
  // when called directly. A blank between number and suffix, as in "1 Gi", fails in both places.
  auto trimmed = Decode<VolumeSnapshot>(parse(R"({"status": {"restoreSize": " 1Gi "}})"));
  ASSERT_TRUE(trimmed.has_value()) << trimmed.error().Text();
  EXPECT_EQ(trimmed->Status->RestoreSize->String(), "1Gi");
  auto fraction = Decode<VolumeSnapshot>(parse(R"({"status": {"restoreSize": 0.5}})"));
  ASSERT_TRUE(fraction.has_value());
  // The fraction goes through the same canonical rewriting as quantity text: 0.5 is written as 500
  // thousandths, "500m".
  EXPECT_EQ(fraction->Status->RestoreSize->String(), "500m");
}

TEST(ShapesTest, OutOfRangeNumberWhereNoFieldReadsItIsSkipped) {
  // 1e400 is beyond the range of a double, whose largest value is about 1.8e308. The parser must
  // still accept the document, because the number sits in members that Namespace does not have.
  // The same literal in metadata.generation is a decode error, covered by the MismatchTest table.
  auto ns = Decode<Namespace>(parse(R"({"metadata": {"name": "a", "x": 1e400}, "y": [-1e400]})"));
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  EXPECT_EQ(ns->Metadata.Name, "a");
}

// Here input is the JSON text itself, unlike in RoundTripCase. The error is the complete message,
// not a fragment of it.
struct MismatchCase {
  std::string_view kind;
  std::string_view input;
  std::string_view error;
};

// Picks the record type by name, so that the mismatch table can hold plain strings. Names without
// a branch of their own fall through to Backup, so a new shape needs its line before the last
// return; otherwise its cases would be decoded as a Backup.
platform::errors::Result<json::object> reencodeKind(std::string_view kind, const json::value& v) {
  if (kind == "Namespace") return roundTrip<Namespace>(v);
  if (kind == "PackageInstall") return roundTrip<PackageInstall>(v);
  if (kind == "VolumeSnapshot") return roundTrip<VolumeSnapshot>(v);
  if (kind == "App") return roundTrip<App>(v);
  if (kind == "ConfigMap") return roundTrip<ConfigMap>(v);
  if (kind == "AppList") return roundTrip<AppList>(v);
  return roundTrip<Backup>(v);
}

// The mismatch table has no name generator, so its tests are merely numbered; the kind and input
// printed here identify a failing case.
void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.kind << " " << c.input; }

class MismatchTest : public testing::TestWithParam<MismatchCase> {};

// The whole message is compared, because it has to name both the field path and the expected type.
// The error must also carry no stack.
TEST_P(MismatchTest, FailsWithThePath) {
  const auto& tc = GetParam();
  auto got = reencodeKind(tc.kind, parse(tc.input));
  // Dereferencing got in the message is valid: GoogleTest evaluates the streamed part only when
  // the assertion fails, which is when a value exists.
  ASSERT_FALSE(got.has_value()) << tc.input << " gave " << canonical(*got);
  EXPECT_EQ(got.error().Text(), tc.error);
  EXPECT_FALSE(got.error().HasStack());
}

// The name before the first dot is the struct that owns the field; the rest is the path from the
// document root, without list indexes or map keys. A bad namespace in the second App of a list
// gives ObjectMeta.items.metadata.namespace. A number appears in the message as spelled in the
// input when the field takes numbers but not this one (1.5 or -12E+345 for int64); for a string
// field the message just says "number". Text of the right JSON type that cannot be read gives
// "invalid value", followed by the value parser's own message.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MismatchTest,
    testing::Values(
        MismatchCase{
            "Namespace", R"({"metadata": {"labels": {"kapp.k14s.io/app": 5}}})",
            "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.labels "
            "of type string"},
        MismatchCase{"Namespace", R"({"metadata": {"name": 5}})",
                     "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.name "
                     "of type string"},
        MismatchCase{
            "Namespace", R"({"metadata": "team-a"})",
            "json: cannot unmarshal string into Go struct field Namespace.metadata of type "
            "v1.ObjectMeta"},
        MismatchCase{"Namespace", R"({"metadata": {"labels": ["a"]}})",
                     "json: cannot unmarshal array into Go struct field ObjectMeta.metadata.labels "
                     "of type map[string]string"},
        MismatchCase{"Namespace", R"({"metadata": {"ownerReferences": "x"}})",
                     "json: cannot unmarshal string into Go struct field "
                     "ObjectMeta.metadata.ownerReferences of type []v1.OwnerReference"},
        MismatchCase{"Namespace", R"({"metadata": {"ownerReferences": [{"controller": "yes"}]}})",
                     "json: cannot unmarshal string into Go struct field "
                     "OwnerReference.metadata.ownerReferences.controller of type bool"},
        MismatchCase{"Namespace", R"({"metadata": {"generation": 1.5}})",
                     "json: cannot unmarshal number 1.5 into Go struct field "
                     "ObjectMeta.metadata.generation of type int64"},
        MismatchCase{"Namespace", R"({"metadata": {"generation": 1e400}})",
                     "json: cannot unmarshal number 1e400 into Go struct field "
                     "ObjectMeta.metadata.generation of type int64"},
        MismatchCase{"App", R"({"metadata": {"generation": -12E+345}})",
                     "json: cannot unmarshal number -12E+345 into Go struct field "
                     "ObjectMeta.metadata.generation of type int64"},
        MismatchCase{"Namespace", R"({"metadata": {"generation": "1"}})",
                     "json: cannot unmarshal string into Go struct field "
                     "ObjectMeta.metadata.generation of type int64"},
        MismatchCase{
            "Namespace", R"({"metadata": {"creationTimestamp": "yesterday"}})",
            "json: invalid value for Go struct field ObjectMeta.metadata.creationTimestamp "
            "of type v1.Time: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": "
            "cannot parse \"yesterday\" as \"2006\""},
        MismatchCase{"Namespace", R"({"metadata": {"creationTimestamp": 1714557600}})",
                     "json: cannot unmarshal number into Go struct field "
                     "ObjectMeta.metadata.creationTimestamp of type v1.Time"},
        MismatchCase{"Namespace", R"({"metadata": {"managedFields": [{"time": "2024-05-01"}]}})",
                     "json: invalid value for Go struct field "
                     "ManagedFieldsEntry.metadata.managedFields.time of type v1.Time: parsing time "
                     "\"2024-05-01\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\""},
        MismatchCase{"Namespace", R"({"status": {"conditions": [{"lastTransitionTime": true}]}})",
                     "json: cannot unmarshal bool into Go struct field "
                     "NamespaceCondition.status.conditions.lastTransitionTime of type v1.Time"},
        MismatchCase{"Namespace", R"("team-a")",
                     "json: cannot unmarshal string into Go value of type v1.Namespace"},
        MismatchCase{
            "PackageInstall", R"({"spec": {"syncPeriod": "10 minutes"}})",
            "json: invalid value for Go struct field PackageInstallSpec.spec.syncPeriod of "
            "type v1.Duration: time: unknown unit \" minutes\" in duration \"10 minutes\""},
        MismatchCase{"PackageInstall", R"({"spec": {"syncPeriod": 600}})",
                     "json: cannot unmarshal number into Go struct field "
                     "PackageInstallSpec.spec.syncPeriod of type v1.Duration"},
        MismatchCase{"PackageInstall", R"({"spec": {"values": "x"}})",
                     "json: cannot unmarshal string into Go struct field "
                     "PackageInstallSpec.spec.values of type []v1alpha1.PackageInstallValues"},
        MismatchCase{"PackageInstall", R"({"spec": {"values": [{"secretRef": {"name": ["v"]}}]}})",
                     "json: cannot unmarshal array into Go struct field "
                     "PackageInstallValuesSecretRef.spec.values.secretRef.name of type string"},
        MismatchCase{"PackageInstall", R"({"status": {"conditions": {}}})",
                     "json: cannot unmarshal object into Go struct field "
                     "PackageInstallStatus.status.conditions of type []v1alpha1.Condition"},
        MismatchCase{
            "PackageInstall", R"({"spec": {"paused": "true"}})",
            "json: cannot unmarshal string into Go struct field PackageInstallSpec.spec.paused "
            "of type bool"},
        MismatchCase{
            "VolumeSnapshot", R"({"metadata": 7})",
            "json: cannot unmarshal number into Go struct field VolumeSnapshot.metadata of "
            "type v1.ObjectMeta"},
        MismatchCase{
            "VolumeSnapshot", R"({"status": {"restoreSize": "1 Gi"}})",
            "json: invalid value for Go struct field VolumeSnapshotStatus.status.restoreSize "
            "of type resource.Quantity: quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
        MismatchCase{"VolumeSnapshot", R"({"status": {"restoreSize": true}})",
                     "json: cannot unmarshal bool into Go struct field "
                     "VolumeSnapshotStatus.status.restoreSize of type resource.Quantity"},
        MismatchCase{"VolumeSnapshot", R"({"spec": {"source": []}})",
                     "json: cannot unmarshal array into Go struct field "
                     "VolumeSnapshotSpec.spec.source of type v1.VolumeSnapshotSource"},
        MismatchCase{
            "App", R"({"spec": {"fetch": [{"git": "https://x"}]}})",
            "json: cannot unmarshal string into Go struct field AppFetch.spec.fetch.git of "
            "type v1alpha1.AppFetchGit"},
        MismatchCase{"App", R"({"spec": {"template": [{"ytt": {"valuesFrom": {}}}]}})",
                     "json: cannot unmarshal object into Go struct field "
                     "AppTemplateYtt.spec.template.ytt.valuesFrom of type "
                     "[]v1alpha1.AppTemplateValuesSource"},
        MismatchCase{"App",
                     R"({"status": {"deploy": {"kapp": {"associatedResources": {"label": 1}}}}})",
                     "json: cannot unmarshal number into Go struct field "
                     "AssociatedResources.status.deploy.kapp.associatedResources.label of type "
                     "string"},
        MismatchCase{"AppList", R"({"items": [{"metadata": {}}, {"metadata": {"namespace": {}}}]})",
                     "json: cannot unmarshal object into Go struct field "
                     "ObjectMeta.items.metadata.namespace of type string"},
        MismatchCase{"ConfigMap", R"({"metadata": {"annotations": "a=b"}})",
                     "json: cannot unmarshal string into Go struct field "
                     "ObjectMeta.metadata.annotations of type map[string]string"},
        MismatchCase{"Backup", R"({"spec": {"includedNamespaces": "team-a"}})",
                     "json: cannot unmarshal string into Go struct field "
                     "BackupSpec.spec.includedNamespaces of type []string"},
        MismatchCase{"Backup", R"({"spec": {"excludedNamespaces": [1]}})",
                     "json: cannot unmarshal number into Go struct field "
                     "BackupSpec.spec.excludedNamespaces of type string"}));

// A null at the top level is a success with default fields, whereas a document of another wrong
// type, such as a string, fails with "Go value of type". A caller therefore cannot take success as
// proof that the document had any content.
TEST(ShapesTest, NullDocumentIsAnEmptyRecord) {
  auto b = Decode<Backup>(json::value(nullptr));
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->Spec.IncludedNamespaces.empty());
}

// ---- the App list scan -------------------------------------------------------

TEST(ScanAppTest, GivesTheScanViewWithoutCopying) {
  // The document is kept in a named value because the scan result refers to its strings and must
  // not outlive it.
  const json::value app = parse(readFixture("app.json"));
  auto scan = ScanApp(app.as_object());
  ASSERT_TRUE(scan.has_value()) << scan.error().Text();
  EXPECT_EQ(scan->Name, "cert-manager");
  EXPECT_EQ(scan->Namespace, "carvel-packages");
  EXPECT_TRUE(scan->HasDeployKapp);
  EXPECT_EQ(scan->AssociatedLabel, "kapp.k14s.io/app=1714557600123456789");
  // A view, not a copy: it points into the scanned object.
  const auto& label =
      app.at("status").at("deploy").at("kapp").at("associatedResources").at("label");
  // Equal text would also pass for a copy, so the addresses are compared: both must point at the
  // same characters.
  EXPECT_EQ(scan->AssociatedLabel.data(), label.as_string().data());
}

TEST(ScanAppTest, AppWithoutDeployOrKappHasNoLabel) {
  for (std::string_view text :
       {R"({"metadata": {"name": "a", "namespace": "n"}})",
        R"({"metadata": {"name": "a"}, "status": {"deploy": {"stdout": "x"}}})",
        R"({"metadata": {"name": "a"}, "status": {"deploy": null}})"}) {
    // The parsed document is a temporary that is gone after this statement. That is why only the
    // flag and the length of the label are checked below; a test that reads the characters needs a
    // named document, as in the neighbouring tests.
    auto scan = ScanApp(parse(text).as_object());
    ASSERT_TRUE(scan.has_value()) << text;
    EXPECT_FALSE(scan->HasDeployKapp) << text;
    EXPECT_TRUE(scan->AssociatedLabel.empty()) << text;
  }
  // HasDeployKapp reports that the kapp object is present, not that it has a label. An empty kapp
  // gives true with an empty label, so callers have to check the two separately.
  auto empty = ScanApp(parse(R"({"status": {"deploy": {"kapp": {}}}})").as_object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->HasDeployKapp);
  EXPECT_TRUE(empty->AssociatedLabel.empty());
}

TEST(ScanAppTest, GivesTheFirstOwnerReference) {
  struct Case {
    std::string_view text;
    std::string_view kind, name;
  };
  // Position alone decides: with a Deployment first and a PackageInstall second, the Deployment is
  // given. A null first element counts as a blank reference and is not skipped in favour of the
  // next one. A null kind blanks the kind and leaves the name "p" in place.
  for (const auto& c : std::vector<Case>{
           {R"({"metadata": {"ownerReferences": [{"kind": "PackageInstall", "name": "p"},
                                                  {"kind": "Deployment", "name": "d"}]}})",
            "PackageInstall", "p"},
           {R"({"metadata": {"ownerReferences": [{"kind": "Deployment", "name": "d"},
                                                  {"kind": "PackageInstall", "name": "p"}]}})",
            "Deployment", "d"},
           {R"({"metadata": {"ownerReferences": [null, {"kind": "PackageInstall", "name": "p"}]}})",
            "", ""},
           {R"({"metadata": {"ownerReferences": [{"kind": null, "name": "p"}]}})", "", "p"},
           {R"({"metadata": {"ownerReferences": []}})", "", ""},
           {R"({"metadata": {"ownerReferences": null}})", "", ""},
           {R"({"metadata": {"name": "a"}})", "", ""},
       }) {
    // Has to stay alive to the end of the loop body, since the scan's kind and name are views into
    // it.
    const json::value v = parse(c.text);
    auto scan = ScanApp(v.as_object());
    ASSERT_TRUE(scan.has_value()) << c.text;
    EXPECT_EQ(scan->FirstOwnerKind, c.kind) << c.text;
    EXPECT_EQ(scan->FirstOwnerName, c.name) << c.text;
    // The same reference the full decode gives.
    auto full = Decode<App>(v);
    ASSERT_TRUE(full.has_value()) << c.text;
    const auto& owners = full->Metadata.OwnerReferences;
    // A missing list and a blank first reference both come out as empty text, so the scan result
    // does not tell them apart.
    EXPECT_EQ(scan->FirstOwnerKind, owners.empty() ? "" : owners.front().Kind) << c.text;
    EXPECT_EQ(scan->FirstOwnerName, owners.empty() ? "" : owners.front().Name) << c.text;
  }
}

TEST(ScanAppTest, ChecksEveryFieldLikeTheFullDecode) {
  // Errors anywhere in the shape, not only in what the scan reads.
  for (
      std::string_view text : {
          R"({"metadata": {"managedFields": [{"time": "never"}]}})",
          R"({"metadata": {"labels": {"a": 1}}})",
          R"({"spec": {"fetch": [{"imgpkgBundle": {"tagSelection": "latest"}}]}})",
          R"({"spec": {"template": [{"ytt": {"paths": [1]}}]}})",
          R"({"status": {"deploy": {"kapp": {"associatedResources": {"groupKinds": [{"kind": 1}]}}}}})",
          R"({"status": "ok"})",
      }) {
    // Both functions get the same document, and the expected message is whatever Decode says. A
    // rule changed in one of them but not in the other shows up here, without the texts having to
    // be repeated.
    const json::value v = parse(text);
    auto scan = ScanApp(v.as_object());
    auto full = Decode<App>(v);
    ASSERT_FALSE(scan.has_value()) << text;
    ASSERT_FALSE(full.has_value()) << text;
    EXPECT_EQ(scan.error().Text(), full.error().Text());
  }
  // What the shape skips is not checked: deploy output of any type.
  auto ok =
      ScanApp(parse(R"({"status": {"deploy": {"stdout": 5, "kapp": {"x": []}}}})").as_object());
  // The same goes for x, which the shape lacks even though it does read the surrounding kapp
  // object.
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace pkg::resources
