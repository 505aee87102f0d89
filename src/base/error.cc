/*
 * Wraps errors into chains whose outer links carry the joined text but a generic kind, so kind
 * lookups walk inward.
 */
#include "base/error.h"

namespace ovrin {

Error Error::Wrap(std::string_view prefix, Error inner) {
  Error e(fmt::format("{}: {}", prefix, inner.message()));
  // Moved only now, since the line above still reads its message.
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::WrapRaw(std::string_view prefix, Error inner) {
  Error e(fmt::format("{}{}", prefix, inner.message()));
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->inner()) {
    // The outermost specific kind wins: generic over kIO over kTimeout gives kIO.
    if (e->kind_ != ErrorKind::kGeneric) return e->kind_;
  }
  return ErrorKind::kGeneric;
}

bool Error::Is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->inner()) {
    // Unlike kind(), this also finds the kTimeout beneath a kIO.
    if (e->kind_ == k) return true;
  }
  return false;
}

}  // namespace ovrin
