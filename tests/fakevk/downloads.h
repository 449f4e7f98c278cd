// Scripted downloads: no shader runs here, so a device result that a test
// needs is scripted as the bytes the read-back copy delivers.
#pragma once

#include "call.h"

namespace fakevk {

// When copy is a download (its destination is host-visible memory) and the
// scenario has one scripted, writes those bytes over the copy's destination
// regions instead of the source's and returns true.
bool deliver_download(Call& c, const Copy& copy, unsigned char* to);

}  // namespace fakevk
