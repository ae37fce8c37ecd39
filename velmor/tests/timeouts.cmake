# Time limits of velmor's slower tests, in seconds: three times the longest
# each took under AddressSanitizer on a machine loaded past three times its
# cores, rounded up to ten. Every other test has the limit set where the
# tests are discovered.
set(test_limits
  RemeshProgram.SameBytesAndLinesForEveryThreadCount 130
  PassLoop.UnnamedPointsDroppedBetweenPassesChangeNothing 130
  FlipPass.LargeCapsFlipAlikeOnEveryTeam 110
  TriMinAngle.OneArcCosineGivesTheSameBitsAsThree 80
  CollapseLarge.SameMergesForEveryThreadCountAndAfterALargerMesh 50
  FuzzRegressions.KeptInputsEndCleanly 40)
set(discovered ${velmor_tests_TESTS})
include(${CMAKE_CURRENT_LIST_DIR}/../../tests/support/test_timeouts.cmake)
