/*
 * Declares the three theme modes: system, light and dark.
 */
#pragma once

enum class ThemeMode { system, light, dark };
