#pragma once
// Names the threads of the simulated peers (at most 15 bytes are kept).
#include <pthread.h>

#include <string>

namespace nx7::sim {

inline void nameThread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace nx7::sim
