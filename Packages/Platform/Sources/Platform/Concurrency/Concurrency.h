#pragma once

// The whole concurrency platform: executors, clocks and timers, coroutine tasks and what they await.

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/RunOn.h"
#include "Platform/Concurrency/SerialChain.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/Concurrency/Timeout.h"
#include "Platform/Concurrency/Timer.h"
#include "Platform/Concurrency/VirtualClock.h"
