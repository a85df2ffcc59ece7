// Placeholder; replaced by the stand-in library's interface.
#pragma once
