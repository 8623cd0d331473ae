#pragma once

#include <QString>

#include <expected>
#include <memory>

namespace velmorand::core {

// What went wrong, as the code that meets the failure knows it. Decisions read the kind, never
// the text: the text is for people and may be reworded at any time.
enum class ErrorKind {
    Failed,     // nothing more precise is known
    TimedOut,   // a bound ran out before the other side answered or finished
    Refused,    // the other side (or the person) said no
    Locked,     // the resource is held or locked and asks for an unlock first
    Absent,     // what was looked for is not there (no file, no service, no item)
    Busy,       // the other side is there but cannot serve now (try later)
    Cancelled,  // stopped on purpose by this program or the person
    Invalid,    // what arrived does not have the form it must have
};

// A failure: one line of text, its kind and, where the text wraps a cause, the cause itself.
class Error {
public:
    Error() = default;
    explicit Error(QString message) : message_(std::move(message)) {}
    Error(ErrorKind kind, QString message) : kind_(kind), message_(std::move(message)) {}
    // The message already contains the cause's text; the cause stays attached for callers
    // that want to look at it. The new error takes the cause's kind: wrapping a time-out in
    // a sentence of context keeps it a time-out.
    Error(QString message, Error cause)
        : kind_(cause.kind()),
          message_(std::move(message)),
          cause_(std::make_shared<Error>(std::move(cause))) {}
    Error(ErrorKind kind, QString message, Error cause)
        : kind_(kind),
          message_(std::move(message)),
          cause_(std::make_shared<Error>(std::move(cause))) {}

    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }
    const QString& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

private:
    ErrorKind kind_ = ErrorKind::Failed;
    QString message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail(u"..."_s);` or
// `return fail(ErrorKind::TimedOut, u"..."_s);`
inline std::unexpected<Error> fail(QString message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, QString message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace velmorand::core
