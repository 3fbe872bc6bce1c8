// Precompiled header of the engine libraries: the heavy headers most files include.
#pragma once
#include <fmt/core.h>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
