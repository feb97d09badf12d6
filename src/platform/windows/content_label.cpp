// SPDX-License-Identifier: MIT
#include "platform/content_label.hpp"

// Windows keeps no label: a re-pack there builds every package afresh.

namespace kestrix {

bool SetContentLabel(int, const ContentLabel&) { return false; }

std::optional<ContentLabel> GetContentLabel(const std::string&) { return std::nullopt; }

}  // namespace kestrix
