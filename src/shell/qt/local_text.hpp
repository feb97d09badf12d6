// SPDX-License-Identifier: MIT
#pragma once

// Texts cross between the window (QString) and the core (bytes, as the file
// system takes them) in the local 8-bit encoding, the one file names use.

#include <QByteArray>
#include <QString>
#include <string>

namespace kestrix::shell {

inline QString FromBytes(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

inline std::string ToBytes(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace kestrix::shell
