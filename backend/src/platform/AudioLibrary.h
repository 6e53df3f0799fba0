#pragma once

// The one place that brings in the audio device library; the engine reaches devices only through the
// platform layer.
#include <RtAudio.h>
