// SPDX-License-Identifier: Apache-2.0
// System log: syslog(3) plus an optional line sink chosen by TARNWICK_LOG.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class LogLevel { Default, Info, Debug, Error };

// Categories the program logs under.
inline constexpr const char *kLogTarnwick = "Tarnwick";
inline constexpr const char *kLogKolvabtHci = "kolvabt_hci";
inline constexpr const char *kLogKolvabtMgmt = "kolvabt_mgmt";

// Logs one message under a category. With TARNWICK_LOG=stderr or =<file> the
// message is also written as "<level> <category>: <text>\n". A text that ends
// in its own line end is logged without it.
void log_message(const char *category, LogLevel level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// For a thread that must not wait on the logger (the service watchdog about to
// end the process): no lock, one write to the sink and one datagram to syslog,
// each left out when it cannot go at once.
void log_message_now(const char *category, LogLevel level, const char *text);

// The program's own category, "Tarnwick".
#define tlog_default(...) log_message(kLogTarnwick, LogLevel::Default, __VA_ARGS__)
#define tlog_info(...) log_message(kLogTarnwick, LogLevel::Info, __VA_ARGS__)
#define tlog_debug(...) log_message(kLogTarnwick, LogLevel::Debug, __VA_ARGS__)
#define tlog_error(...) log_message(kLogTarnwick, LogLevel::Error, __VA_ARGS__)

const char *log_level_name(LogLevel level);

// Text from a caller or a file as it may stand in a log line: each control
// byte (CR, ESC, a line end ...) becomes '?', so no text can forge or erase
// a line, and so does each byte that is not well-formed UTF-8, which the
// journal would otherwise keep as a blob no one sees.
std::string log_printable(std::string_view text);

// Interactive mode shows error-level texts on standard error too, after the
// command's own messages: while holding, each error text is kept (the first
// kLogHeldErrorsMax of them) until log_show_held_errors writes them out;
// log_hold_errors(false) drops what is held.
inline constexpr size_t kLogHeldErrorsMax = 100;
void log_hold_errors(bool hold);
void log_show_held_errors();
// While paused, errors go to the log alone even when held ones are shown:
// for what the program reads on its own account in the middle of a command.
void log_hold_pause(bool pause);

// In-process capture for tests: while active every message is also appended,
// in sink format, to a buffer that log_capture_end returns.
void log_capture_begin();
std::string log_capture_end();
