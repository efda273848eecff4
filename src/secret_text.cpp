#include "secret_text.h"

#include <string.h>

namespace {

// The whole buffer, not only the current text: a string that was longer
// once, or one whose short text was moved out of its inline buffer, still
// holds octets of the secret past its size.
void wipeString(std::string& s) noexcept {
  explicit_bzero(s.data(), s.capacity());
  s.clear();
}

}  // namespace

SecretText SecretText::takeOver(std::string&& text) noexcept {
  SecretText secret;
  secret.text_ = std::move(text);
  wipeString(text);
  return secret;
}

SecretText SecretText::takeArg(char* arg) {
  SecretText secret{std::string_view(arg)};
  const size_t len = strlen(arg);
  explicit_bzero(arg, len);
  memset(arg, 'x', len);
  return secret;
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  wipeString(other.text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    wipeString(other.text_);
  }
  return *this;
}

void SecretText::wipe() noexcept { wipeString(text_); }
