# The root trust anchor, compiled in: one DNSKEY record for "." in zone-file
# form (". [TTL] IN DNSKEY FLAGS PROTOCOL ALGORITHM BASE64", ";" comments,
# the key may be split by blanks and parentheses) becomes a generated header
# that src/dnssec/trust_anchor.cpp includes.
# At configure time: include() it and call dns_trust_anchor(TARGET).
# As a check of one file: cmake -DDNS_TRUST_ANCHOR_FILE=... -DOUTPUT=... -P TrustAnchor.cmake

cmake_minimum_required(VERSION 3.25)

# Reads `file` and writes the header to `output`; a malformed file stops
# with a message that names it.
function(dns_write_trust_anchor file output)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "trust anchor file ${file} does not exist")
  endif()
  file(READ "${file}" text)
  string(REGEX REPLACE ";[^\n]*" "" text "${text}")
  string(REGEX REPLACE "[()]" " " text "${text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(STRIP "${text}" text)
  set(record_re "^\\.( [0-9]+)? (IN|in) (DNSKEY|dnskey) ([0-9]+) ([0-9]+) ([0-9]+) ([A-Za-z0-9+/= ]+)$")
  if(NOT text MATCHES "${record_re}")
    message(FATAL_ERROR "trust anchor file ${file}: expected exactly one record "
                        "\". [TTL] IN DNSKEY FLAGS PROTOCOL ALGORITHM BASE64\"")
  endif()
  set(flags ${CMAKE_MATCH_4})
  set(protocol ${CMAKE_MATCH_5})
  set(algorithm ${CMAKE_MATCH_6})
  string(REPLACE " " "" key "${CMAKE_MATCH_7}")
  if(flags GREATER 65535 OR protocol GREATER 255 OR algorithm GREATER 255)
    message(FATAL_ERROR "trust anchor file ${file}: flags, protocol or algorithm out of range")
  endif()
  string(LENGTH "${key}" key_length)
  math(EXPR key_rest "${key_length} % 4")
  if(NOT key MATCHES "^[A-Za-z0-9+/]+=?=?$" OR NOT key_rest EQUAL 0)
    message(FATAL_ERROR "trust anchor file ${file}: the public key is not base64")
  endif()
  file(CONFIGURE OUTPUT "${output}" CONTENT "// Generated from ${file}; do not edit.
namespace dnssec::trust_anchor::compiled {
inline constexpr uint16_t flags = ${flags};
inline constexpr uint8_t protocol = ${protocol};
inline constexpr uint8_t algorithm = ${algorithm};
inline constexpr std::string_view public_key_base64 = \"${key}\";
}  // namespace dnssec::trust_anchor::compiled
")
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(DNS_TRUST_ANCHOR_FILE "${CMAKE_SOURCE_DIR}/src/dnssec/root.key" CACHE FILEPATH
      "The DNSKEY record of the root zone compiled in as the trust anchor")
endif()

# Generates the header for `target` and configures again when the file changes.
function(dns_trust_anchor target)
  get_filename_component(file "${DNS_TRUST_ANCHOR_FILE}" ABSOLUTE)
  set(dir ${CMAKE_BINARY_DIR}/generated)
  dns_write_trust_anchor("${file}" ${dir}/dnssec/trust_anchor_key.inc)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  dns_write_trust_anchor("${DNS_TRUST_ANCHOR_FILE}" "${OUTPUT}")
endif()
