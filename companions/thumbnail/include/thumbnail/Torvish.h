// Torvish: both thumbnails of a picture in one call.
#pragma once

int makeImageMagickThumbs(const char* source, int& width, int& height, const char* largePath, int& largeWidth,
                          int& largeHeight, const char* smallPath, int& smallWidth, int& smallHeight);
