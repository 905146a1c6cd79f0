/*
 * Fills in a queue's settings: the default constructor passes its preset values to the full one,
 * which stores its arguments as given.
 */
#include <pinpoint/pinpoint.h>

ImageQueueConfig::ImageQueueConfig() : ImageQueueConfig(1024, 512, 20, 1, 3) {}

ImageQueueConfig::ImageQueueConfig(int imageWidth, int imageHeight, int maxQueueLength,
                                   int frameWindow, int numStreams)
    : imageWidth(imageWidth),
      imageHeight(imageHeight),
      maxQueueLength(maxQueueLength),
      frameWindow(frameWindow),
      numStreams(numStreams) {}
