#pragma once
// Included by sources whose coroutines' frames can outgrow asio's recycling allocator:
// GCC 12 at -O2 then mistakes the frame release for a mismatched delete, though the
// pairing is asio's own. The pragma holds for the rest of the including file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
