// Whether the tests, and with them the program and the test library, are
// built with AddressSanitizer: g++ says so by defining __SANITIZE_ADDRESS__,
// clang++ by __has_feature. Its runtime then comes first. Its allocator
// comes before the test library's, and every run has two descriptors of its
// own, for the pipe through which it finds out whether memory can be read.
#ifndef CALIBRATION_TESTS_SANITIZED_HPP
#define CALIBRATION_TESTS_SANITIZED_HPP

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALIBRATION_ADDRESSES_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CALIBRATION_ADDRESSES_SANITIZED
#endif

#ifdef CALIBRATION_ADDRESSES_SANITIZED
inline constexpr bool addresses_sanitized = true;
#else
inline constexpr bool addresses_sanitized = false;
#endif

// The descriptors that the sanitizers' runtime takes in a run.
inline constexpr int sanitizer_descriptors = addresses_sanitized ? 2 : 0;

#endif
