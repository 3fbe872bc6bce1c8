#pragma once
// Qt values as JSON for the driver's lines, and back for the members it writes.
#include <QVariant>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace kuvo_client {

// Texts, flags, numbers, text and number lists, row records (as objects) and list
// models (as arrays of row objects).
nlohmann::json variant_to_json(const QVariant& value);

// A JSON value as a value of `type` (text, flag, integer or number), or why not.
std::expected<QVariant, std::string> json_to_variant(const nlohmann::json& value, QMetaType type);

}  // namespace kuvo_client
