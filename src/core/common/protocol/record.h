#pragma once

// The conventions of the wire records. A record is a plain value that is constructed with its defaults and
// may be used on any thread.
//
// `bool encode(byte_writer&) const` appends the packed little-endian form. It returns false when the record
// does not fit the writer, or a text its length field. Nothing is ever cut to fit, and after a failure the
// bytes written must not be sent.
//
// `static T decode(byte_view)` takes the received bytes from the first byte of the message (or block) to the
// end of the datagram, and never fails. A field is read only when all of it lies within both those bytes and
// the size that the message declares; a missing field and all behind it keep their defaults. That is how
// older and newer peers understand each other.

#include "core/common/runtime/bytes.h"

#include <vector>

namespace vemo {

class byte_writer;

using byte_list = std::vector<std::uint8_t>;

}  // namespace vemo
