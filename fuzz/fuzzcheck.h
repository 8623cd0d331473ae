#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace velmorand::fuzz {

// A property of the code under test that failed: print what and on which input, then abort so
// that libFuzzer keeps the input as a crash artifact.
[[noreturn]] inline void violated(const char* what, const QByteArray& input) {
    const QByteArray shown = input.toPercentEncoding(" {}[]:,\"");
    std::fprintf(stderr, "\n*** property violated: %s\n*** input (%lld bytes): %.*s\n", what,
                 static_cast<long long>(input.size()), static_cast<int>(shown.size()),
                 shown.constData());
    std::abort();
}

inline void check(bool ok, const char* what, const QByteArray& input) {
    if (!ok) {
        violated(what, input);
    }
}

// Qt's reader is looser than the JSON grammar inside strings: it takes any character after a
// backslash ("\q" reads as "q") and raw control characters. Our reader keeps to the grammar, so
// texts with either are left out of comparisons with Qt.
inline bool stringsWithinGrammar(QByteArrayView text) {
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
        } else if (c == '"') {
            inString = false;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            return false;
        } else if (c == '\\') {
            if (i + 1 >= text.size() || !QByteArrayView("\"\\/bfnrtu").contains(text[i + 1])) {
                return false;
            }
            ++i;
        }
    }
    return true;
}

}  // namespace velmorand::fuzz
