// A module the tests load from a file they then replace, as the game holds a plug-in.
extern "C" __declspec(dllexport) int embervale_test_module() {
  return 1;
}
