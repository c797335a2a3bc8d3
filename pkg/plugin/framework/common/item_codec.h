// Reading the JSON byte fields of plugin requests into records, and writing
// items back, exactly as the host expects on the wire.
//
// DecodeItem: one JSON object (null reads as an empty object) whose "kind" is
// a non-empty string and whose "apiVersion", when a string, holds at most one
// "/"; else "Object 'Kind' is missing in '<input>'". Integers that fit int64
// stay int64; a number too large for a double, anywhere in the item, fails
// with "json: cannot unmarshal number <as written> into Go value of type
// float64". Empty input is "unexpected end of JSON input"; bad syntax is the
// JSON reader's error; a value that is not an object is a type error.
//
// DecodeBackup / DecodeRestore: the host's Backup and Restore resources. null
// is an empty record; unknown keys are ignored; a wrong type where the record
// has a typed field is a type error worded as Go's decoder words it.
//
// EncodeItem: compact JSON with object keys sorted by byte value and "<", ">",
// "&" escaped. Non-finite numbers cannot be written and fail.
//
// Errors carry no stack: the service that called decides where the stack
// starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/plugin/orvanta/restore_item_action_shared.h"
#include "pkg/plugin/orvanta/shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::framework::common {

platform::errors::Result<orvanta::Item> DecodeItem(std::string_view data);
platform::errors::Result<orvanta::Backup> DecodeBackup(std::string_view data);
platform::errors::Result<orvanta::Restore> DecodeRestore(std::string_view data);

// Takes the item by value so that a caller done with it can move it in and
// spare a copy.
platform::errors::Result<std::string> EncodeItem(orvanta::Item item);

// An item and the Backup it is backed up by, decoded in that order; the first
// failure as its decoder gave it.
struct ItemAndBackup {
  orvanta::Item Item;
  orvanta::Backup Backup;
};
platform::errors::Result<ItemAndBackup> DecodeItemAndBackup(std::string_view item,
                                                            std::string_view backup);
// The three inputs of a restore Execute, decoded in the order item,
// itemFromBackup, restore; the first failure as its decoder gave it.
platform::errors::Result<orvanta::RestoreItemActionExecuteInput> DecodeRestoreInput(
    std::string_view item, std::string_view itemFromBackup, std::string_view restore);

// The item bytes of an Execute reply: the request's bytes exactly as received
// when the action returned no updated item, else EncodeItem of the update.
// The encoder's error comes back without a stack: the service adds one where
// it answers.
platform::errors::Result<std::string> ReplyItem(std::optional<orvanta::Item> updated,
                                                const std::string& requestItem);

}  // namespace pkg::plugin::framework::common
