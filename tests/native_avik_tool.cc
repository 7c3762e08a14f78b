// The absolute path of the avik a build of native_avik drives; see native_avik.cpp.
extern const char kNativeAvikTool[];
const char kNativeAvikTool[] = NATIVE_AVIK_TOOL;
