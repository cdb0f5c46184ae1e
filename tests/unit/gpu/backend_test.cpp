/*
 * Checks the helpers that turn raw driver numbers into what the GPU backend reports: error
 * messages with codes, device ids, watts, architectures, core voltages and editable curve points.
 * The tests run tables or lists of plain values through one helper at a time, so they need no GPU
 * and share no state. Boundary values make up much of the input, because several helpers answer an
 * implausible number with an empty result instead of passing it on.
 */
#include "gpu/backend.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GpuError, MessageFormsAndCodes) {
    struct Case {
        const char* name;
        GpuError error;
        // Must open the message in both forms; when exact is true it is the whole message.
        std::string expected_prefix;  // descriptions are our own wording, so only the form is fixed
        std::int64_t expected_code;
        bool exact;
    };
    // A missing entry point has its own wording and code 0 with or without the write form.
    // Otherwise the caller's label is kept word for word, suffix such as "fan 1" included, and the
    // driver's number becomes the code.
    const Case cases[] = {
        {"read", gpu_error_from_nvml("nvmlDeviceGetTemperature", 3, false),
         "nvmlDeviceGetTemperature failed with NVML error 3", 3, true},
        {"caller label", gpu_error_from_nvml("nvmlDeviceSetFanSpeed_v2 fan 1", 4, false),
         "nvmlDeviceSetFanSpeed_v2 fan 1 failed with NVML error 4", 4, true},
        {"write with description", gpu_error_from_nvml("nvmlDeviceSetPowerManagementLimit", 4, true),
         "nvmlDeviceSetPowerManagementLimit failed with NVML error 4: ", 4, false},
        {"not a return value", gpu_error_from_nvml("nvmlDeviceGetName", kNvmlErrorUnknown, false),
         "nvmlDeviceGetName failed with NVML error 999", 999, true},
        {"missing entry point", gpu_error_from_nvml("nvmlDeviceGetClockOffsets", kNvmlErrorFunctionNotFound, false),
         "nvmlDeviceGetClockOffsets is not available on this system", 0, true},
        {"missing entry point, write form",
         gpu_error_from_nvml("nvmlDeviceSetClockOffsets", kNvmlErrorFunctionNotFound, true),
         "nvmlDeviceSetClockOffsets is not available on this system", 0, true},
        {"device count", gpu_error_from_device_count(9), "NVML device count query failed: ", 9, false},
        {"nvapi", gpu_error_from_nvapi("NvAPI_GPU_ClientVoltRailsGetStatus", -104, "NVAPI_NOT_SUPPORTED"),
         "NvAPI_GPU_ClientVoltRailsGetStatus failed with status -104: NVAPI_NOT_SUPPORTED", -104, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.code, c.expected_code);
        if (c.exact) {
            EXPECT_EQ(c.error.message, c.expected_prefix);
        } else {
            // Searching backwards from position 0 can match only at the start, so this is a
            // "starts with" test. The size check after it proves that some description follows the
            // prefix.
            ASSERT_EQ(c.error.message.rfind(c.expected_prefix, 0), 0u) << c.error.message;
            EXPECT_GT(c.error.message.size(), c.expected_prefix.size()) << "description missing";
        }
    }
}

// 12345 and -1 are not NVML codes, so a fallback text has to exist. The last check keeps one
// common text from serving for every code.
TEST(GpuError, EveryCodeHasADescription) {
    for (std::int64_t code : {1, 2, 3, 4, 7, 13, 25, 999, 12345, -1}) {
        EXPECT_FALSE(nvml_error_description(code).empty()) << code;
    }
    EXPECT_NE(nvml_error_description(3), nvml_error_description(4));
}

// Eight upper-case hex digits, padded with zeros; an id of 0 means none and gives empty text.
TEST(GpuRecords, PciDeviceIdText) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x10DE, "0x000010DE"}, {0x268410DE, "0x268410DE"}, {0xFFFFFFFF, "0xFFFFFFFF"}, {0, ""}};
    for (const auto& [id, text] : cases) EXPECT_EQ(pci_device_id_text(id), text) << id;
}

// Exact halves go to the even watt: 250500 gives 250 but 251500 gives 252, and 500 gives 0. The
// largest input would overflow 32 bits if 500 were added before dividing.
TEST(GpuRecords, MilliwattsRoundToNearestWattTiesToEven) {
    const std::pair<std::uint32_t, std::int64_t> cases[] = {
        {300000, 300}, {250500, 250}, {251500, 252}, {250499, 250}, {250501, 251},
        {499, 0},      {500, 0},      {1500, 2},     {0, 0},        {4294967295u, 4294967},
    };
    for (const auto& [mw, w] : cases) EXPECT_EQ(watts_from_milliwatts(mw), w) << mw;
}

// 0xFFFFFFFF is accepted as a code of its own, while its neighbour 0xFFFFFFFE is not.
TEST(GpuRecords, OnlyKnownArchitectureCodesArePresent) {
    for (std::uint32_t code : {0u, 1u, 11u, 0x7FFFFFFFu, 0xFFFFFFFEu}) {
        EXPECT_FALSE(gpu_architecture_from_code(code)) << code;
    }
    for (std::uint32_t code : {2u, 7u, 8u, 10u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(gpu_architecture_from_code(code)) << code;
        EXPECT_EQ(static_cast<std::uint32_t>(*gpu_architecture_from_code(code)), code);
    }
}

// Both ends, 300000 and 1500000, are inside the window. The 0x100000000 row would shrink to a
// plausible 900000 if it were cut to 32 bits before the check.
TEST(GpuRecords, CoreVoltageWindow) {
    const std::pair<std::uint64_t, bool> cases[] = {
        {299999, false}, {300000, true}, {900000, true}, {1500000, true}, {1500001, false},
        {0, false},      {0x100000000ull + 900000, false},
    };
    for (const auto& [uv, present] : cases) {
        const auto reading = plausible_core_voltage_uv(uv);
        EXPECT_EQ(reading.has_value(), present) << uv;
        if (reading) {
            EXPECT_EQ(*reading, uv);
        }
    }
}

// voltage_based has to equal 1; the row with 2 shows that being non-zero is not enough.
TEST(GpuRecords, EditablePointsAreType0AndVoltageBased) {
    const std::tuple<std::uint32_t, std::uint32_t, bool> cases[] = {
        {0, 1, true}, {0, 0, false}, {1, 1, false}, {0, 2, false}, {2, 0, false}};
    for (const auto& [type, voltage_based, editable] : cases) {
        VfPoint point;
        point.type = type;
        point.voltage_based = voltage_based;
        EXPECT_EQ(vf_point_is_editable(point), editable) << type << "/" << voltage_based;
    }
}

}  // namespace
