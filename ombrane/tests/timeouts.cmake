# Time limits of Ombrane's slower tests, in seconds: three times the longest
# each took under AddressSanitizer or ThreadSanitizer (the memory-limit test
# in a plain build) on a machine loaded past three times its cores, rounded
# up to ten. Every other test has the limit set where the tests are
# discovered.
set(test_limits
  OmbraneProcess.RepeatedRunsEndWithTheirExitCode 270
  SaveProcess.KilledSaveLeavesTheEarlierFileOrTheNewOne 140
  ModelStream.SameDocumentWhereverThePiecesBreak 140
  Zip.BombIsRefusedByTheProgramUnderAMemoryLimit 100
  PipelineEndToEnd.CorpusPackagesRunThroughWithValidMeshesUnchanged 60)
set(discovered ${ombrane_tests_TESTS})
include(${CMAKE_CURRENT_LIST_DIR}/../../tests/support/test_timeouts.cmake)
