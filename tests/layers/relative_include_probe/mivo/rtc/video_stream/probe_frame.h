// A header of a neighbouring folder of the same layer.
#pragma once
