#pragma once

#include "core/error.h"

#include <QString>

#include <initializer_list>

namespace velmorand::debug {

// True when VELMORAND_DEBUG was exactly "1" or "true" as the process started.
bool enabled();

// One argument of a log line: "%s" takes a text, "%d" a whole number, "%v" an error's text. Texts
// and errors (which may quote what a server or a service said) have their secrets masked.
class Arg {
public:
    Arg(const QString& text) : text_(text), isText_(true) {}
    Arg(const char* text) : text_(QString::fromUtf8(text)), isText_(true) {}
    Arg(int number) : text_(QString::number(number)) {}
    Arg(qint64 number) : text_(QString::number(number)) {}
    Arg(const core::Error& error) : text_(error.message()), isText_(true) {}

    const QString& text() const { return text_; }
    bool isText() const { return isText_; }

private:
    QString text_;
    bool isText_ = false;
};

// Fills a printf-style format ("%s", "%d", "%v"; "%%" is a percent sign) with `args`.
// Text arguments have their secret members masked first (see maskSecrets).
QString format(const char* fmt, std::initializer_list<Arg> args);

// The debug trace: when enabled, writes "[DEBUG] " and the formatted message as one line on
// standard error behind the date and time, every argument shown through safeText. When disabled
// it only tests a flag.
void LogLine(const char* fmt, std::initializer_list<Arg> args);

template <class... A>
void Log(const char* fmt, const A&... args) {
    if (enabled()) {
        LogLine(fmt, {Arg(args)...});
    }
}

// The process's standard logger: "YYYY/MM/DD HH:MM:SS " + text, one write on standard error,
// a line feed added unless the text ends with one; control characters before that line feed
// are escaped as in safeText. Written by WriteToStandardStream: lines from threads never
// interleave, and a closed or stuck standard error loses lines rather than holding the caller;
// SIGPIPE is ignored process-wide from before main runs.
void StandardLog(const QString& text);

// Replaces by secretMask the value of every member named "password", "token", "access_token"
// or "refresh_token" (letter case ignored; escapes in the name decoded) wherever a quoted name
// and a colon stand outside a string: at any depth, also in a text that is not one JSON value
// (cut short, text around it, several values). A value cut short is masked to the text's end.
// Every other byte is returned as it came.
QString maskSecrets(const QString& text);

// The text as a debug line shows it: secrets masked, then every control character (below
// U+0020, and DEL) written as a \u00XX escape (ESC as \u001b), so that a line stays one line
// and outside text cannot drive the terminal.
QString safeText(const QString& text);

// What stands in place of a secret value.
inline constexpr char secretMask[] = "\"***\"";

}  // namespace velmorand::debug
