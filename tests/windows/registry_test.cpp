// The registry side of discovery: the key name an interface's path gives, and how the
// "DeviceInstance" value is read, on keys the tests write themselves.
#include "platform/win32/win32_layer.h"
#include "windows/fake_interfaces.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Korvel::Win32::FormInterfaceKeyName;
using Korvel::Win32::ReadDeviceInstance;

// Ends in a backslash so that a converted path can be appended directly. The comparisons below are
// case-sensitive, so the upper-case spelling is part of what FormInterfaceKeyName must return.
const std::string kClassKey = "SYSTEM\\CURRENTCONTROLSET\\CONTROL\\DEVICECLASSES\\"
                              "{5354fa28-6d14-4e35-a1f5-75bb54e6030f}\\";

TEST(InterfaceKeyName, ReplacesTheFirstSeparatorsAndKeepsTheQuestionMark) {
    std::string name;
    ASSERT_TRUE(FormInterfaceKeyName("\\\\?\\usb#vid_04d8&pid_466f#0001#{x}", name));
    EXPECT_EQ(name, kClassKey + "##?#usb#vid_04d8&pid_466f#0001#{x}");
}

TEST(InterfaceKeyName, ANameTooLongForItsBufferIsRefused) {
    // The longest name that fits leaves room for the terminator in 512 bytes.
    const std::size_t longestPath = Korvel::Win32::KEY_NAME_CAPACITY - 1 - kClassKey.size();
    std::string name = "unchanged";
    // The prefix is 4 characters, so the whole path is longestPath long and the name comes to
    // exactly KEY_NAME_CAPACITY - 1.
    EXPECT_TRUE(FormInterfaceKeyName("\\\\?\\" + std::string(longestPath - 4, 'a'), name));
    EXPECT_EQ(name.size(), Korvel::Win32::KEY_NAME_CAPACITY - 1);
    name = "unchanged";
    // One character more leaves no room for the terminator. The name was reset above so the next
    // check can show that a refusal leaves the output untouched.
    EXPECT_FALSE(FormInterfaceKeyName("\\\\?\\" + std::string(longestPath - 3, 'a'), name));
    EXPECT_EQ(name, "unchanged");
    // A path whose key name is refused reads as an empty string, the same answer as for a missing
    // value.
    EXPECT_EQ(ReadDeviceInstance("\\\\?\\" + std::string(longestPath - 3, 'a')), "");
}

// One registry value under the key of a made-up device path.
struct ValueCase {
    const char* name;
    DWORD type;
    std::string bytes; // stored as they stand, terminator only where written
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of dumping the struct's bytes.
void PrintTo(const ValueCase& c, std::ostream* out) {
    *out << c.name;
}

// Writes one key under HKEY_LOCAL_MACHINE for each case, so the account running the tests needs
// the right to create keys there.
class DeviceInstanceValue : public ::testing::TestWithParam<ValueCase> {
protected:
    void SetUp() override {
        path_ = "\\\\?\\usb#vid_04d8&pid_466f#registry-test#{5354fa28-6d14-4e35-a1f5-75bb54e6030f}";
        keyName_ = std::string(KorvelWinTest::kDeviceClassesKey) + "\\##?#" + path_.substr(4);
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName_.c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // The cases share one key name, so the key is deleted after each and no value carries over
        // to the next.
        RegCloseKey(key_);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, keyName_.c_str());
    }

    std::string path_;
    std::string keyName_;
    HKEY key_ = nullptr;
};

TEST_P(DeviceInstanceValue, OnlyAStringThatFitsIsRead) {
    const ValueCase& c = GetParam();
    ASSERT_EQ(RegSetValueExA(key_, "DeviceInstance", 0, c.type,
                             reinterpret_cast<const BYTE*>(c.bytes.data()),
                             static_cast<DWORD>(c.bytes.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(ReadDeviceInstance(path_), c.expected);
}

const std::string kId = "USB\\VID_04D8&PID_466F\\0001";

// The size limit lies between two cases: 254 characters and a terminator, 255 bytes, are read,
// while 255 and a terminator, 256 bytes, give nothing. Literals with zero bytes inside are given
// explicit lengths, or std::string would stop at the first one: 14 is 5 for USB\A, 1 for the zero
// and 8 for the rest.
INSTANTIATE_TEST_SUITE_P(
    Win32, DeviceInstanceValue,
    ::testing::Values(ValueCase{"Terminated", REG_SZ, kId + '\0', kId},
                      ValueCase{"Unterminated", REG_SZ, kId, kId},
                      ValueCase{"Binary", REG_BINARY, kId, ""},
                      ValueCase{"Number", REG_DWORD, std::string("\x01\x00\x00\x00", 4), ""},
                      ValueCase{"FillsTheBufferWithItsTerminator", REG_SZ,
                                std::string(254, 'v') + '\0', std::string(254, 'v')},
                      ValueCase{"UnterminatedBelowTheLimit", REG_SZ, std::string(254, 'v'),
                                std::string(254, 'v')},
                      ValueCase{"OneByteTooLong", REG_SZ, std::string(255, 'v') + '\0', ""},
                      ValueCase{"EmbeddedTerminator", REG_SZ, std::string("USB\\A\0vid_04d8", 14),
                                "USB\\A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceInstance, MissingKeyOrValueReadsAsNothing) {
    // No key at all for this path; the second half of the test has the key but no value in it.
    EXPECT_EQ(ReadDeviceInstance("\\\\?\\usb#no-such-device#{x}"), "");
    const std::string keyName =
        std::string(KorvelWinTest::kDeviceClassesKey) + "\\##?#usb#value-missing";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(ReadDeviceInstance("\\\\?\\usb#value-missing"), "");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, keyName.c_str());
}

TEST(ErrorKinds, OnlyAnInvalidHandleMeansTheInstrumentIsGone) {
    using Korvel::TransferErrorKind;
    using Korvel::Win32::ClassifyError;
    EXPECT_EQ(ClassifyError(ERROR_SUCCESS), TransferErrorKind::None);
    EXPECT_EQ(ClassifyError(ERROR_INVALID_HANDLE), TransferErrorKind::InvalidHandle);
    EXPECT_EQ(ClassifyError(ERROR_HANDLE_EOF), TransferErrorKind::EndOfFile);
    // Errors that also look like a lost connection, such as ERROR_DEVICE_NOT_CONNECTED, must still
    // come out as Other.
    for (DWORD code :
         {ERROR_GEN_FAILURE, ERROR_BROKEN_PIPE, ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED,
          ERROR_DEVICE_NOT_CONNECTED, ERROR_OPERATION_ABORTED}) {
        EXPECT_EQ(ClassifyError(code), TransferErrorKind::Other) << code;
    }
}

} // namespace
