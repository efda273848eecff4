#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text of a secret (a cookie secret in hex). It is moved, never copied,
// and its octets are overwritten when it is dropped or moved from, so that no
// stray copy stays in memory. It is never printed: log its size only.
class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  // Takes the string over and overwrites whatever of it is left behind.
  static SecretText takeOver(std::string&& text) noexcept;

  // Copies a secret given on the command line, then overwrites the argument
  // with 'x' so that it no longer shows in /proc/PID/cmdline.
  static SecretText takeArg(char* arg);

  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const noexcept { return text_; }
  size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const SecretText& a, const SecretText& b) noexcept {
    return a.text_ == b.text_;
  }
  friend bool operator==(const SecretText& a, std::string_view b) noexcept { return a.text_ == b; }

 private:
  void wipe() noexcept;
  std::string text_;
};
