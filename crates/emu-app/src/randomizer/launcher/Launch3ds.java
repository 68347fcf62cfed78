// SPDX-License-Identifier: GPL-3.0-or-later
//
// Launch3ds: starts the command line of Universal Pokémon Randomizer FVX for 3DS titles.
//
// FVX's command line refuses every 3DS title with EXTRA_MEMORY_NOT_AVAILABLE, because only FVX's
// window tells its ROM opener that Java was started with the memory those games need. This
// launcher is always started with that memory (-Xmx4608M); it tells FVX's ROM opener so through
// reflection, then runs FVX's command line with its own arguments and exits with its status.
//
// This file links to FVX and is therefore under FVX's licence:
//
// This program is free software: you can redistribute it and/or modify it under the terms of the
// GNU General Public License as published by the Free Software Foundation, either version 3 of the
// License, or (at your option) any later version.
//
// This program is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY;
// without even the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. See
// the GNU General Public License for more details.
//
// You should have received a copy of the GNU General Public License along with this program. If
// not, see <https://www.gnu.org/licenses/>.

import java.lang.reflect.Field;
import java.lang.reflect.Method;

public final class Launch3ds {
    public static void main(String[] args) throws Exception {
        Class<?> cli = Class.forName("com.uprfvx.random.cli.CliRandomizer");
        Field field = cli.getDeclaredField("romOpener");
        field.setAccessible(true);
        Object opener = field.get(null);
        Class<?> openerClass = Class.forName("com.uprfvx.romio.romio.RomOpener");
        Method extra = openerClass.getMethod("setExtraMemoryAvailable", boolean.class);
        extra.invoke(opener, true);
        Method invoke = cli.getMethod("invoke", String[].class);
        int status = (Integer) invoke.invoke(null, (Object) args);
        System.exit(status);
    }
}
