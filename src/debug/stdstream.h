#pragma once

#include <QByteArrayView>

namespace velmorand::debug {

// Writes whole lines to standard output (fd 1) or standard error (fd 2) without ever waiting long
// for whoever reads them: a reader that stops reading (`velmorand-client 2>&1 | less`, a stopped
// terminal, a stuck journal) must not freeze the window. Pipes and terminals are written through
// a non-blocking description of the program's own, sockets with MSG_DONTWAIT. When the stream is
// full, a line waits for room at most lineGraceMs, and not at all while the stream is still stuck
// after giving up once; what does not fit is lost. A line cut short that way is ended before the
// next one goes out. A closed stream loses its lines (SIGPIPE is ignored).
//
// Calls for the same stream are serialised under the lock of C's matching stdio stream, so lines
// never interleave and keep their order.
void WriteToStandardStream(int fd, QByteArrayView lines);

// Makes this copy of the writer hand every line to `writer`: the network module writes through
// the program's, so that one state (a stuck reader, a line cut short) holds for both.
using StandardStreamWriter = void (*)(int fd, QByteArrayView lines);
void UseStandardStreamWriter(StandardStreamWriter writer);

// Qt's own messages (its warnings) keep Qt's format and destination, but wait on no reader
// either: while standard error has no room for them (a pipe or terminal full, after the same
// grace as a line of ours), they are dropped. Fatal messages always go through.
void GuardQtMessages();

// How long one line may wait for a full stream to take it.
inline constexpr int lineGraceMs = 100;

}  // namespace velmorand::debug
