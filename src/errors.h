#pragma once

#include <string_view>

// Every failure in the system is one of these names. The text of a name is
// what start-up prints after "error: " and what log lines show. Keep one name
// per line, alphabetical within its group; add new ones where they belong.
#define DNS_ERROR_LIST(X)       \
  /* general */                 \
  X(AccessDenied)               \
  X(AlreadyRunning)             \
  X(AlreadyStarted)             \
  X(BufferTooSmall)             \
  X(Canceled)                   \
  X(FileNotFound)               \
  X(InvalidArgs)                \
  X(InvalidCharacter)           \
  X(InvalidNumber)              \
  X(NoSpaceLeft)                \
  X(OutOfMemory)                \
  X(Overflow)                   \
  X(PathAlreadyExists)          \
  X(ProcessFdQuotaExceeded)     \
  X(ReadFailed)                 \
  X(StreamTooLong)              \
  X(SystemFdQuotaExceeded)      \
  X(Unexpected)                 \
  X(UnsafeFile)                 \
  X(WriteFailed)                \
  /* names and wire form */     \
  X(CompressionLoop)            \
  X(FieldTooLong)               \
  X(FormErr)                    \
  X(InvalidCompressionPointer)  \
  X(InvalidFormat)              \
  X(InvalidGatewayType)         \
  X(InvalidHeader)              \
  X(InvalidLabelType)           \
  X(InvalidName)                \
  X(InvalidQuestion)            \
  X(InvalidRdata)               \
  X(LabelTooLong)               \
  X(LengthMismatch)             \
  X(MalformedEdns)              \
  X(MessageOversize)            \
  X(MessageTooLarge)            \
  X(NameTooLong)                \
  X(PacketTooShort)             \
  X(ParseError)                 \
  X(ParseFailed)                \
  X(QueryBuildError)            \
  X(RdataLengthMismatch)        \
  X(RdataTooLong)               \
  X(Truncated)                  \
  X(TruncatedRecord)            \
  X(UnsupportedVersion)         \
  /* zones */                   \
  X(InvalidDirective)           \
  X(InvalidRecord)              \
  X(InvalidTtl)                 \
  X(InvalidZoneData)            \
  X(InvalidZoneFile)            \
  X(InvalidZoneName)            \
  X(ZoneNotFound)               \
  /* configuration */           \
  X(HealthCheckTimeoutTooLarge) \
  X(InvalidAddress)             \
  X(InvalidBoolean)             \
  X(InvalidCacheStrategy)       \
  X(InvalidCookieSecretHex)     \
  X(InvalidHealthCheckInterval) \
  X(InvalidHealthCheckTimeout)  \
  X(InvalidIdleTimeout)         \
  X(InvalidListenAddress)       \
  X(InvalidLogLevel)            \
  X(InvalidMaxConnections)      \
  X(InvalidPolicy)              \
  X(InvalidPort)                \
  X(InvalidTimeout)             \
  X(InvalidWeight)              \
  X(MissingRequired)            \
  X(NoListenAddress)            \
  X(UnknownConfigKey)           \
  X(UnknownConfigSection)       \
  /* sockets and services */    \
  X(AddressInUse)               \
  X(AddressUnavailable)         \
  X(BindFailed)                 \
  X(ConnectionClosed)           \
  X(ConnectionFailed)           \
  X(ConnectionResetByPeer)      \
  X(ListenFailed)               \
  X(NetworkError)               \
  X(NoHealthyServers)           \
  X(PathInUse)                  \
  X(PathTooLong)                \
  X(PoolFull)                   \
  X(QueryFailed)                \
  X(SocketCreateFailed)         \
  X(SocketNotListening)         \
  X(SocketUnconnected)          \
  X(Timeout)                    \
  /* resolution and DNSSEC */   \
  X(AlgorithmNotSupported)      \
  X(CnameLoop)                  \
  X(DnssecBogus)                \
  X(InvalidPublicKey)           \
  X(InvalidRRSIG)               \
  X(InvalidSignature)           \
  X(InvalidTrustAnchor)         \
  X(MaxDepthExceeded)           \
  X(MixedClasses)               \
  X(MixedNames)                 \
  X(MixedTypes)                 \
  X(NonCanonical)               \
  X(OpenSSLError)               \
  X(QueryExhausted)             \
  X(ServFail)                   \
  X(SignatureExpired)           \
  X(SignatureNotYetValid)

enum class Error {
#define DNS_ERROR_ENUM(name) name,
  DNS_ERROR_LIST(DNS_ERROR_ENUM)
#undef DNS_ERROR_ENUM
};

// The name's text, as spelled in the enum ("PacketTooShort").
[[nodiscard]] std::string_view errorName(Error e) noexcept;

// A failure as the caller names it: OutOfMemory stays OutOfMemory, for the
// callers above handle it alike everywhere; any other becomes `otherwise`.
[[nodiscard]] constexpr Error outOfMemoryOr(Error e, Error otherwise) noexcept {
  return e == Error::OutOfMemory ? e : otherwise;
}
