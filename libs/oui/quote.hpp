// The quoted form of texts inside messages (registry cells, MAC address
// texts): the one shared with the vendor profile messages, so that every
// message of the system quotes alike.
#pragma once

#include "libs/mib/unicode_text.hpp"

namespace corvane::oui {

using mib::quoted_form;

}  // namespace corvane::oui
