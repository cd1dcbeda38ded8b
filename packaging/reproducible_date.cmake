# Read by cpack before it builds the package. Every date in the package is
# SOURCE_DATE_EPOCH when the packager sets it and, when not, the date of the
# latest entry of the changelog, as Debian's own tools do: the same source
# then gives the same package whenever and wherever it is packaged.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND dpkg-parsechangelog -l "${CPACK_CALIBRATION_CHANGELOG}" -S Timestamp
    OUTPUT_VARIABLE changelog_date
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} "${changelog_date}")
endif()
