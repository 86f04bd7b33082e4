#pragma once
// GoogleMock's matchers, named in namespace kelmora so that every test inside it finds them without a
// using block of its own (the test support's namespace kelmora::testing hides ::testing there).
#include <gmock/gmock.h>

namespace kelmora {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Property;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::Throws;
using ::testing::ThrowsMessage;

}  // namespace kelmora
