// What the e-mail routes accept as a key of the sending service and as the
// address alerts go to; the client's e-mail command and app mail check
// addresses the same way.
#pragma once

#include <string_view>

namespace qv::api {

// 1 to 256 bytes, each printable ASCII other than a blank.
bool EmailKeyOK(std::string_view key);
// One plain address: a dot-separated local part of at most 64 bytes, an at
// sign, labels of letters, digits and "-", and a last label of 2 to 63
// letters; at most 254 bytes in all.
bool EmailAddressOK(std::string_view address);

// How a PUT /v1/email's key and address are answered: 0 when acceptable;
// 400 when both are empty or the key is no key; 422 (QV-EMAIL-005) when
// the address is no address. An empty text keeps the setting as it is.
int EmailCheck(std::string_view key, std::string_view to);

}  // namespace qv::api
