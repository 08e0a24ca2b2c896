// AYIYA ("Anything In Anything") header: identity, signature and the protocol of the tunnelled
// packet. The identity and the signature stay in the frame; the parser keeps where they are.
#pragma once

#include <cstdint>
#include <span>

#include "parser/class_parser_baseclass.h"

enum tAYIYAIDType : std::uint8_t { aitNone, aitInteger, aitASCII };
enum tAYIYAHashMethod : std::uint8_t { ahmNoHash, ahmMD5, ahmSHA1 };
enum tAYIYAAuthenticationMethod : std::uint8_t { aamNoAuth, aamSharedSecret, aamPubKey };
enum tAYIYAOperationCode : std::uint8_t {
  aocNOP,
  aocForward,
  aocEchoReq,
  aocEchoReqAndFwd,
  aocEchoResp,
  aocMOTD,
  aocQueryReq,
  aocQueryResp
};

class tAYIYAParser : public tFrameParser {
public:
  static constexpr std::int32_t kFixedHeader = 8;

  using tFrameParser::tFrameParser;

  // At least 8 bytes; identity type, hash method and authentication method at most 2; operation
  // code at most 7.
  bool checkIsPlausible() override;
  tParseResult parse() override;

  std::int32_t IDLength() const noexcept { return priv_IDLen; }
  tAYIYAIDType IDType() const noexcept { return priv_IDType; }
  std::int32_t SignatureLength() const noexcept { return priv_SigLen; }
  tAYIYAHashMethod HashMethod() const noexcept { return priv_HshMeth; }
  tAYIYAAuthenticationMethod AuthMethod() const noexcept { return priv_AuthMeth; }
  tAYIYAOperationCode OpCode() const noexcept { return priv_OpCode; }
  // The next-header byte: the IP protocol number of the tunnelled packet.
  std::uint8_t NextHeader() const noexcept { return priv_NextHeader; }
  std::uint32_t EpochTime() const noexcept { return priv_EpochTime; }
  // The captured part of the identity and of the signature.
  std::span<const std::uint8_t> Identity() const noexcept;
  std::span<const std::uint8_t> Signature() const noexcept;

private:
  std::int32_t priv_IDLen = 0;
  tAYIYAIDType priv_IDType = aitNone;
  std::int32_t priv_SigLen = 0;
  tAYIYAHashMethod priv_HshMeth = ahmNoHash;
  tAYIYAAuthenticationMethod priv_AuthMeth = aamNoAuth;
  tAYIYAOperationCode priv_OpCode = aocNOP;
  std::uint8_t priv_NextHeader = 0;
  std::uint32_t priv_EpochTime = 0;
};
