// Architecture file for the benchmark peers: the generated class, compiled
// against our own minimal base classes.
#pragma once
#include "faust_peer.h"
<<includeIntrinsic>>
<<includeclass>>
