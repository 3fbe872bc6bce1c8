#pragma once
// Replaces a file that other processes read, in one step: a reader sees either the old
// file or the complete new one, never a mixture.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "kuvo-common/io_error.h"

namespace kuvocore {

// Writes `bytes` to "<target>.tmp", gives it exactly `mode` and renames it over
// `target`, creating missing parent folders first. Returns the system error of the
// step that failed; the target is then untouched. The temporary file is readable by
// its owner only until the rename. One caller per target at a time.
std::expected<void, kuvo_common::IoError> write_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes, mode_t mode);

}  // namespace kuvocore
