# Run by cpack on the staged tree, before it builds the package. Stripping
# leaves the .comment section, the compiler versions that the compiler and the
# C runtime's start files record, which the program does not need.
set(program "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_CALIBRATION_PROGRAM}")
execute_process(
  COMMAND "${CPACK_CALIBRATION_OBJCOPY}" --remove-section=.comment "${program}"
  COMMAND_ERROR_IS_FATAL ANY)
