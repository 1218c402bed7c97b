// Clang's thread-safety annotations: which mutex guards a member (GUARDED_BY), which a
// function must hold (REQUIRES) or must not (EXCLUDES), and which a function takes or lets go
// (ACQUIRE, RELEASE). Checked by clang with -Wthread-safety (the clang build of make fuzz);
// other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TAPWISE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAPWISE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAPWISE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAPWISE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAPWISE_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TAPWISE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAPWISE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAPWISE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAPWISE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
