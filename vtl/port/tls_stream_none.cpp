// TLS in a build without a TLS library (the Windows build: Debian has no
// OpenSSL for MinGW, and Windows' own Schannel is not used yet). A TLS URL
// fails to open with a message that says so, the way a port that cannot be
// opened fails; nothing else of the stream is ever reached.
#include <cerrno>

#include "port/tls_stream.h"

namespace vtl::link {

struct TlsStream::Session {};

TlsStream::TlsStream() = default;
TlsStream::~TlsStream() = default;

Status TlsStream::connect(int, const std::string &, const TlsSettings &,
                          std::chrono::steady_clock::time_point) {
    broken_ = true;
    return Status::failure(
        "this build of the library has no TLS (rfc2217+tls:// and tcp+tls:// need a build with "
        "OpenSSL, such as the Linux one)");
}

long TlsStream::read(uint8_t *, size_t, std::chrono::steady_clock::time_point, int &error) {
    error = EPROTO;
    return -1;
}

IoStatus TlsStream::write(const uint8_t *, size_t, std::chrono::steady_clock::time_point,
                          size_t &sent, int &error) {
    sent = 0;
    error = EPROTO;
    return IoStatus::kError;
}

void TlsStream::shutdown() {}

std::string TlsStream::closedReason() const {
    return {};
}

}  // namespace vtl::link
