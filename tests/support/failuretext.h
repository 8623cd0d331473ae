#pragma once

#include "core/error.h"

#include <QByteArray>

namespace velmorand::testsupport {

// The failure's text, or nothing for a success: QVERIFY2 builds its message either way, so
// `QVERIFY2(result, failureText(result))` is safe where result.error() would not be.
template <class T>
const char* failureText(const core::Result<T>& result) {
    static thread_local QByteArray text;
    text = result ? QByteArray() : result.error().message().toUtf8();
    return text.constData();
}

}  // namespace velmorand::testsupport
