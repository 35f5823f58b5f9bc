#pragma once

// How the platform layer reports: every call hands back its value together
// with the error number of a failure, and never throws. The layer above turns
// a failure into its exception. The numbers are the Windows ones, so that the
// messages of SysErrorMessage and the rules built on them keep their meaning.

#include <cstdint>

namespace hopgate {

// The value of a platform call and, when it failed, its error number (0 when it
// succeeded).
template <class T>
struct TSysResult {
  T value{};
  int32_t error = 0;

  bool Ok() const { return error == 0; }
};

// The error numbers the platform layer produces itself. Errors that come from
// the C library are reported as their errno value.
inline constexpr int32_t ERROR_SUCCESS = 0;
inline constexpr int32_t ERROR_ACCESS_DENIED = 5;
inline constexpr int32_t ERROR_INVALID_HANDLE = 6;
inline constexpr int32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr int32_t ERROR_INVALID_NAME = 123;
inline constexpr int32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr int32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr int32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr int32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr int32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr int32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr int32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr int32_t ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr int32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr int32_t ERROR_INVALID_THREAD_ID = 1444;
inline constexpr int32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr int32_t ERROR_NOT_ENOUGH_QUOTA = 1816;
// Codes of this platform layer that Windows has no counterpart for; bit 29
// marks an application's own codes, so they never meet a system one.
inline constexpr int32_t ERROR_SERVICE_PATH_HIDDEN = 0x20000001;
inline constexpr int32_t ERROR_SERVICE_PACKAGED = 0x20000002;

}  // namespace hopgate
