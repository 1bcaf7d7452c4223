// What the two halves of the host share: the log behind the log feature, the
// worker's handle, and the buffer sizes announced in the options.
#pragma once

#include <lilv/lilv.h>
#include <lv2/log/log.h>

#include <cstdarg>
#include <cstdint>

#include "checks/subjects.h"

namespace vetter {

inline constexpr int32_t HOST_BLOCK_LENGTH = 256;
inline constexpr int32_t HOST_SEQUENCE_SIZE = 2048;

// Every line of the message becomes a line of standard error; the message
// type is not looked at.
int host_log_vprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) noexcept;
int host_log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

}  // namespace vetter
