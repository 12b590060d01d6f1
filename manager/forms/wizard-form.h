#pragma once

#include "ui_certificateinfomodal.h"
