#pragma once

#include <QString>

#include <expected>
#include <memory>

namespace velmorand::core {

// A failure: one line of text and, where the text wraps a cause, the cause itself.
class Error {
public:
    Error() = default;
    explicit Error(QString message) : message_(std::move(message)) {}
    // The message already contains the cause's text; the cause stays attached for callers
    // that want to look at it.
    Error(QString message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    const QString& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

private:
    QString message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail(u"..."_s);`
inline std::unexpected<Error> fail(QString message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace velmorand::core
