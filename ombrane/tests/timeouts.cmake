# Time limits of Ombrane's slower tests, in seconds: three times the longest
# each took under AddressSanitizer (the memory-limit test in a plain build)
# on a machine loaded past twice its cores, rounded up to ten. Every other
# test has the limit set where the tests are discovered.
set(test_limits
  OmbraneProcess.RepeatedRunsEndWithTheirExitCode 250
  SaveProcess.KilledSaveLeavesTheEarlierFileOrTheNewOne 110
  Zip.BombIsRefusedByTheProgramUnderAMemoryLimit 100
  ModelStream.SameDocumentWhereverThePiecesBreak 80
  PipelineEndToEnd.CorpusPackagesRunThroughWithValidMeshesUnchanged 50)
set(discovered ${ombrane_tests_TESTS})
include(${CMAKE_CURRENT_LIST_DIR}/../../tests/support/test_timeouts.cmake)
