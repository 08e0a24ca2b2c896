/*
 * Checks the HSRP parser on hand-built messages. A 20-byte hello and a 16-byte advertise are
 * parsed field by field, and one byte less of either must give prFailUndersize. The state-byte
 * mapping and the plausibility check are also tested on their own.
 */
#include "parser/class_parser_hsrp.h"

#include <gtest/gtest.h>

#include "parser/definition_parser_ids.h"
#include "tests/parser/frame_stack_builder.h"

using fb::tBytes;

TEST(HSRPParser, HelloAndAdvertise) {
  // Bytes 0-7 hold version 0, op code 0, state 16, hello time 3, hold time 10, priority 120, group
  // 7 and a reserved byte; bytes 8-15 are the authentication data and bytes 16-19 the virtual
  // address 10.0.0.254.
  const tBytes hello = {0, 0, 16, 3, 10, 120, 7, 0, 'c', 'i', 's', 'c', 'o', 0, 0, 0, 10, 0, 0, 254};
  tHSRPParser p(hello.data(), 0, 20, 20, 1);
  ASSERT_TRUE(p.checkIsPlausible());
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.OSILayer(), 5);
  EXPECT_EQ(p.OpCode(), hoHello);
  EXPECT_EQ(p.State(), hsActive);
  EXPECT_EQ(p.HelloTime(), 3);
  EXPECT_EQ(p.HoldTime(), 10);
  EXPECT_EQ(p.Priority(), 120);
  EXPECT_EQ(p.Group(), 7);
  EXPECT_EQ(p.AuthData(), (tHSRPAuthData{'c', 'i', 's', 'c', 'o', 0, 0, 0}));
  EXPECT_EQ(p.VirtualIP().ValueAsLong, 0x0A0000FEu);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptNoNextHeader, 20}));
  EXPECT_EQ(tHSRPParser(hello.data(), 0, 19, 19, 1).parse(), prFailUndersize);

  // Op code 3, then big-endian words: TLV type 1, TLV length 10, state byte 8 with a zero byte, 2
  // active groups and 5 passive groups.
  const tBytes adv = {0, 3, 0, 1, 0, 10, 8, 0, 0, 2, 0, 5, 0, 0, 0, 0};
  tHSRPParser a(adv.data(), 0, 16, 16, 1);
  ASSERT_EQ(a.parse(), prSuccess);
  EXPECT_EQ(a.OpCode(), hoAdvertise);
  EXPECT_EQ(a.LayerSize(), 16);
  EXPECT_EQ(a.AdvTLVType(), 1);
  EXPECT_EQ(a.AdvTLVLength(), 10);
  EXPECT_EQ(a.State(), hsStandby);
  EXPECT_EQ(a.AdvActiveGroupCount(), 2);
  EXPECT_EQ(a.AdvPassiveGroupCount(), 5);
  EXPECT_EQ(tHSRPParser(adv.data(), 0, 15, 15, 1).parse(), prFailUndersize);
}

TEST(HSRPParser, StatesAndPlausibility) {
  // Zero and the single bits 1 to 16 map to named states; 3 combines two bits and 32 lies above
  // them, so both map to unknown.
  const std::pair<std::uint8_t, tHSRPState> states[] = {{0, hsInitial}, {1, hsLearn}, {2, hsListen}, {4, hsSpeak},
                                                        {8, hsStandby}, {16, hsActive}, {3, hsUnknown}, {32, hsUnknown}};
  for (auto [b, s] : states) EXPECT_EQ(tHSRPParser::StateFromByte(b), s) << int(b);
  // A version byte of 1, op code 4, and a lone byte that cannot hold both fields are each
  // implausible.
  const tBytes v1 = {1, 0}, op4 = {0, 4}, one = {0};
  EXPECT_FALSE(tHSRPParser(v1.data(), 0, 2, 2, 1).checkIsPlausible());
  EXPECT_FALSE(tHSRPParser(op4.data(), 0, 2, 2, 1).checkIsPlausible());
  EXPECT_FALSE(tHSRPParser(one.data(), 0, 1, 1, 1).checkIsPlausible());
}
