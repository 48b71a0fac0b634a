// For tests and fuzz targets: puts every setting that the options change
// back at its initial value, between cases that each scan a command line.
#pragma once

#include "app/settings.h"
#include "output/fields.h"

inline void reset_option_settings() {
    Fhelp = Fand = Fblock = 0;
    CmdLim = CMDLIM_DEFAULT;
    Fncache = 1;
    Ffilesys = Fsv = FsvFlagX = Ffield = Fjson = 0;
    Terminator = '\n';
    Fpgid = Fnet = FnetTy = 0;
    Nmlst = Memory = nullptr;
    Futol = 1;
    Fnlink = Nlink = FportMap = 0;
    Fhost = 1;
    Fnfs = Foffset = 0;
    OffDecDig = OFFDECDIG_DEFAULT;
    Fovhd = 0;
    Fport = 1;
    RptTm = Fppid = Fsize = 0;
    TmLimit = TMLIMIT_DEFAULT;
    Fterse = Fwarn = 0;
    Ftcptpi = TCPTPI_DEFAULT;
    Funix = Fverbose = 0;
    Selflags = 0;
    Selall = 1;
    Selinet = 0;
    for (int i = 0; FieldSel[i].id != ' '; ++i) FieldSel[i].selected = 0;
}
