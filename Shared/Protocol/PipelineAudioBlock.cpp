#include "Shared/Protocol/PipelineAudioBlock.h"
