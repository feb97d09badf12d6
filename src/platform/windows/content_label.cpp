// SPDX-License-Identifier: MIT
// The content label on Windows: none is kept, so a re-pack there builds every package afresh.
#include "platform/content_label.hpp"

namespace kestrix {

bool SetContentLabel(int, const ContentLabel&) { return false; }

std::optional<ContentLabel> GetContentLabel(const std::string&) { return std::nullopt; }

}  // namespace kestrix
