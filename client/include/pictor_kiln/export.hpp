// What the client library exports. Built as a shared object it hides
// everything else, so that its internals and the C++ library's templates it
// uses do not become part of its interface. The same declarations serve a
// static build, where the attribute does nothing a program notices.
#pragma once

#if defined(_WIN32)
// Windows gets the static library only, which needs no import declarations.
#define PICTOR_KILN_API
#elif defined(__GNUC__)
#define PICTOR_KILN_API __attribute__((visibility("default")))
#else
#define PICTOR_KILN_API
#endif
