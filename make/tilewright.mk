# tilewright.mk: makes a sprite of every sprite sheet under a folder, one
# tilewright run per sheet, as many at once as make -j allows. A game's
# Makefile sets the variables, then includes this file (GNU make 4.3 or
# newer):
#
#   TILEWRIGHT_SHEETS = art                      # a folder, searched recursively
#   TILEWRIGHT_SPRITES = build/sprites           # build/sprites/<path under art>.spr
#   TILEWRIGHT_FRAME_SIZE = 32 32                # every sheet without a size of its own
#   TILEWRIGHT_FRAME_SIZE.ui/icons.png = 16 8    # one sheet, by its path under art
#   include /usr/share/tilewright/tilewright.mk
#   all: tilewright-sprites
#   clean: tilewright-clean
#
# Optional: TILEWRIGHT_PATTERN, the sheets' file names (default *.png), and
# TILEWRIGHT, the tool (default: the tilewright installed beside this file,
# <prefix>/bin/tilewright for <prefix>/share/tilewright/tilewright.mk).
#
# It defines the targets tilewright-sprites and tilewright-clean, and the
# variable TILEWRIGHT_SPRITE_FILES, every sprite's path. Its other names
# start with tilewright_. It leaves the includer's default goal, built-in
# rules and special targets as they were.
#
# A sprite is made again when its sheet changes, when its frame size changes
# and, when TILEWRIGHT names a file, when the tool changes; never otherwise.
# The frame sizes of the last make are kept in .tilewright-sizes in the
# sprites' folder, which make reads itself: when a sheet's size differs, its
# sprite is removed, and so made again. A run that fails, or whose tool is killed,
# leaves no sprite behind, so the next make reruns exactly the sheets whose
# sprites are missing.
#
# A name that make cannot handle (a blank, or one of : ; | % * ? [ $)
# stops make before anything runs, with a message that names the file.
# Files and folders whose names start with a dot are not searched; links to
# folders are followed. The sheets are taken as files that nothing makes:
# a rule of the includer's for one of them is not used.

# Where this file is, taken before another include can change it.
tilewright_here := $(dir $(lastword $(MAKEFILE_LIST)))
tilewright_goal := $(.DEFAULT_GOAL)

TILEWRIGHT ?= $(abspath $(tilewright_here)../../bin/tilewright)
TILEWRIGHT_PATTERN ?= *.png

tilewright_empty :=
tilewright_space := $(tilewright_empty) $(tilewright_empty)
define tilewright_newline


endef
tilewright_lines = $(subst $(tilewright_space),$(tilewright_newline),$(strip $1))
tilewright_fail = $(error tilewright.mk: $1)
# make -n, -q and -t change no file of the include's.
tilewright_dryrun := $(strip $(foreach f,n q t,$(findstring $f,$(firstword -$(MAKEFLAGS)))))
# $(file <) came with GNU make 4.2.
ifneq ($(filter 3.% 4.0% 4.1%,$(MAKE_VERSION)),)
$(call tilewright_fail,GNU make $(MAKE_VERSION) is too old: this needs 4.3 or newer)
endif

# A folder without ./ in front or / behind, as make names files; "." stays.
tilewright_folder = $(if $(filter ./% %/,$1),$(call tilewright_folder,$(patsubst ./%,%,$(patsubst %/,%,$1))),$1)
# What file names in the folder start with: nothing for ".".
tilewright_prefix = $(if $(filter .,$1),,$1/)

# Characters that break make's rule lines or its globbing of file names, in
# the names $1, which are $2s.
tilewright_badchars := : ; | % * ? [ $$
tilewright_checknames = $(foreach c,$(tilewright_badchars),$(if $(findstring $c,$1),$(call tilewright_fail,make cannot handle the '$c' in the $2 '$(firstword $(foreach n,$1,$(if $(findstring $c,$n),$n)))')))

# A name with a blank comes out of $(wildcard) as two words or more, and all
# but the first lack the folder's prefix $1. tilewright_rejoin puts the
# names in the words $2 back together and keeps those that were split.
tilewright_rejoin = $(eval tilewright_name :=)$(foreach w,$2,$(if $(filter $(subst %,\%,$1)%,$w),$(tilewright_split)$(eval tilewright_name := $$w),$(eval tilewright_name += $$w)))$(tilewright_split)
tilewright_split = $(if $(findstring $(tilewright_space),$(tilewright_name)),'$(patsubst %/,%,$(tilewright_name))')
tilewright_blanks = $(if $(filter-out $(subst %,\%,$1)%,$2),$(call tilewright_fail,make cannot handle a blank in a $3's name: $(strip $(call tilewright_rejoin,$1,$2))))

# Every file that matches the glob $2 in the folder whose prefix is $1, and
# in the folders below it.
tilewright_find = $(call tilewright_findin,$1,$2,$(wildcard $1*/),$(wildcard $1$2))
tilewright_findin = $(call tilewright_blanks,$1,$3,folder)$(call tilewright_blanks,$1,$4,sheet)$(call tilewright_checknames,$(patsubst %/,%,$3),folder) \
	$4 $(foreach d,$3,$(call tilewright_find,$d,$2))

# A frame size must be two digit strings, each at most 2147483647; $1 is
# the size, $2 where it was set.
tilewright_nodigits = $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst 6,,$(subst 7,,$(subst 8,,$(subst 9,,$1))))))))))
tilewright_nozeros = $(if $(filter 0%,$1),$(if $(filter 0,$1),0,$(call tilewright_nozeros,$(patsubst 0%,%,$1))),$1)
tilewright_length = $(words $(subst 0,0 ,$(subst 1,1 ,$(subst 2,2 ,$(subst 3,3 ,$(subst 4,4 ,$(subst 5,5 ,$(subst 6,6 ,$(subst 7,7 ,$(subst 8,8 ,$(subst 9,9 ,$1)))))))))))
tilewright_toolarge = $(or $(filter-out 1 2 3 4 5 6 7 8 9 10,$(call tilewright_length,$1)),$(and $(filter 10,$(call tilewright_length,$1)),$(filter-out $1,$(firstword $(sort $1 2147483647)))))
tilewright_checksize = $(if $(filter-out 2,$(words $1)),$(call tilewright_fail,$2 is "$1": give a frame width and a frame height)) \
	$(foreach v,$1,$(if $(call tilewright_nodigits,$v),$(call tilewright_fail,$2 is "$1": the frame size $v is not a digit string))) \
	$(foreach v,$1,$(if $(call tilewright_toolarge,$(call tilewright_nozeros,$v)),$(call tilewright_fail,$2 is "$1": the frame size $v is above 2147483647)))

# The frame size of the sheet at the path $1 under TILEWRIGHT_SHEETS, as it
# is set when this file is read.
tilewright_size = $(strip $(if $(filter undefined,$(origin TILEWRIGHT_FRAME_SIZE.$1)),$(TILEWRIGHT_FRAME_SIZE),$(TILEWRIGHT_FRAME_SIZE.$1)))

ifeq ($(strip $(TILEWRIGHT_SHEETS)),)
$(call tilewright_fail,set TILEWRIGHT_SHEETS to the folder of the sheets before the include)
endif
ifeq ($(strip $(TILEWRIGHT_SPRITES)),)
$(call tilewright_fail,set TILEWRIGHT_SPRITES to the folder for the sprites before the include)
endif
$(foreach v,TILEWRIGHT_SHEETS TILEWRIGHT_SPRITES TILEWRIGHT_PATTERN,$(if $(filter-out 1,$(words $($v))),$(call tilewright_fail,make cannot handle the blank in $v = $($v))))
tilewright_home = $(patsubst ~/%,$(HOME)/%,$(patsubst ~,$(HOME),$1))
tilewright_sheetdir := $(call tilewright_folder,$(call tilewright_home,$(strip $(TILEWRIGHT_SHEETS))))
tilewright_spritedir := $(call tilewright_folder,$(call tilewright_home,$(strip $(TILEWRIGHT_SPRITES))))
$(call tilewright_checknames,$(tilewright_sheetdir),folder)
$(call tilewright_checknames,$(tilewright_spritedir),folder)
ifeq ($(wildcard $(tilewright_sheetdir)/),)
$(call tilewright_fail,TILEWRIGHT_SHEETS = $(TILEWRIGHT_SHEETS) is not a folder)
endif
tilewright_sheetroot := $(call tilewright_prefix,$(tilewright_sheetdir))
tilewright_spriteroot := $(call tilewright_prefix,$(tilewright_spritedir))
tilewright_record := $(tilewright_spriteroot).tilewright-sizes
tilewright_gone := $(tilewright_spriteroot).tilewright-gone

# Every sheet, by its path under TILEWRIGHT_SHEETS. What is in a sprites
# folder inside the sheets' folder is no sheet.
tilewright_names := $(sort $(patsubst $(tilewright_sheetdir)/%,%,$(call tilewright_find,$(tilewright_sheetdir)/,$(TILEWRIGHT_PATTERN))))
tilewright_inner := $(if $(tilewright_spriteroot),$(patsubst $(tilewright_sheetroot)%,%,$(filter $(tilewright_sheetroot)%,$(tilewright_spriteroot))))
ifneq ($(tilewright_inner),)
tilewright_names := $(filter-out $(tilewright_inner)%,$(tilewright_names))
endif
$(call tilewright_checknames,$(addprefix $(tilewright_sheetroot),$(tilewright_names)),sheet)
ifeq ($(tilewright_names),)
$(warning tilewright.mk: no sheet matches $(TILEWRIGHT_PATTERN) under $(TILEWRIGHT_SHEETS))
endif

# Every frame size that is set is checked; one set for a sheet that is not
# there is most likely misspelt; a sheet without one stops make.
tilewright_sized := $(patsubst TILEWRIGHT_FRAME_SIZE.%,%,$(filter TILEWRIGHT_FRAME_SIZE.%,$(.VARIABLES)))
$(foreach n,$(tilewright_sized),$(call tilewright_checksize,$(TILEWRIGHT_FRAME_SIZE.$n),TILEWRIGHT_FRAME_SIZE.$n))
$(foreach n,$(filter-out $(tilewright_names),$(tilewright_sized)),$(warning tilewright.mk: TILEWRIGHT_FRAME_SIZE.$n names no sheet under $(TILEWRIGHT_SHEETS)))
tilewright_unsized := $(filter-out $(tilewright_sized),$(tilewright_names))
ifneq ($(strip $(TILEWRIGHT_FRAME_SIZE)),)
$(call tilewright_checksize,$(TILEWRIGHT_FRAME_SIZE),TILEWRIGHT_FRAME_SIZE)
else ifneq ($(tilewright_unsized),)
$(call tilewright_fail,the sheet $(tilewright_sheetroot)$(firstword $(tilewright_unsized)) has no frame size: set TILEWRIGHT_FRAME_SIZE or TILEWRIGHT_FRAME_SIZE.$(firstword $(tilewright_unsized)))
endif

TILEWRIGHT_SPRITE_FILES := $(addprefix $(tilewright_spriteroot),$(addsuffix .spr,$(tilewright_names)))
tilewright_sheets := $(addprefix $(tilewright_sheetroot),$(tilewright_names))

# Each sheet and its frame size, as path:width:height, against the same of
# the last make. Only when they differ does make look closer: it removes the
# sprites whose sheet is new or has a new size, notes the sprites whose
# sheet went, and writes the record again. One mkdir makes the folders that
# are missing. No process runs per sheet, and none at all when nothing
# changed.
tilewright_default := $(subst $(tilewright_space),:,$(strip $(TILEWRIGHT_FRAME_SIZE)))
tilewright_own := $(foreach n,$(filter $(tilewright_sized),$(tilewright_names)),$n:$(subst $(tilewright_space),:,$(call tilewright_size,$n)))
tilewright_now := $(sort $(addsuffix :$(tilewright_default),$(tilewright_unsized)) $(tilewright_own))
tilewright_then := $(strip $(file <$(tilewright_record)))
tilewright_names_of = $(foreach e,$1,$(firstword $(subst :, ,$e)))
tilewright_quote = $(foreach f,$1,'$(subst ','\'',$f)')
# Runs the command $1 on the files $2, 256 at a time, as a command line's
# length has a limit, and stops make if it fails.
tilewright_run = $(if $2,$(if $(shell $1 -- $(call tilewright_quote,$(wordlist 1,256,$2))),)$(if $(filter 0,$(.SHELLSTATUS)),,$(call tilewright_fail,$1 failed))$(call tilewright_run,$1,$(wordlist 257,$(words $2),$2)))
tilewright_folders := $(patsubst %/,%,$(sort $(tilewright_spriteroot) $(dir $(TILEWRIGHT_SPRITE_FILES))))
tilewright_missing := $(filter-out $(patsubst %/,%,$(wildcard $(addsuffix /,$(tilewright_folders)))),$(tilewright_folders))

ifeq ($(tilewright_dryrun),)
$(call tilewright_run,mkdir -p,$(tilewright_missing))
ifneq ($(tilewright_now),$(tilewright_then))
tilewright_stale := $(wildcard $(addprefix $(tilewright_spriteroot),$(addsuffix .spr,$(call tilewright_names_of,$(filter-out $(tilewright_then),$(tilewright_now))))))
$(call tilewright_run,rm -f,$(tilewright_stale))
tilewright_went := $(filter-out $(tilewright_names),$(call tilewright_names_of,$(tilewright_then)))
ifneq ($(tilewright_went),)
$(file >>$(tilewright_gone),$(call tilewright_lines,$(addprefix $(tilewright_spriteroot),$(addsuffix .spr,$(tilewright_went)))))
endif
$(file >$(tilewright_record),$(call tilewright_lines,$(tilewright_now)))
endif
else
# Nothing is written: the sprites that a real make would remove are shown
# as out of date instead.
.PHONY: $(addprefix $(tilewright_spriteroot),$(addsuffix .spr,$(call tilewright_names_of,$(filter-out $(tilewright_then),$(tilewright_now)))))
endif

.PHONY: tilewright-sprites tilewright-clean
tilewright-sprites: $(TILEWRIGHT_SPRITE_FILES)

# The sheets are files that nothing makes: an empty recipe spares make its
# search of the built-in rules for each of them. A killed tool's sprite is
# removed by the recipe rather than by .DELETE_ON_ERROR, which would apply
# to every rule of the includer's.
$(tilewright_sheets): ;
$(TILEWRIGHT_SPRITE_FILES): $(tilewright_spriteroot)%.spr: $(tilewright_sheetroot)% $(wildcard $(TILEWRIGHT))
	$(TILEWRIGHT) $(subst :, ,$(or $(patsubst $*:%,%,$(filter $*:%,$(tilewright_own))),$(tilewright_default))) '$(subst ','\'',$<)' '$(subst ','\'',$@)' || { s=$$?; rm -f -- '$(subst ','\'',$@)'; exit $$s; }

# The sprites of today's sheets and of those that went, then their folders,
# deepest first. The lists go to xargs in files: a command line of
# thousands of sprites could be too long.
tilewright_made = $(sort $(TILEWRIGHT_SPRITE_FILES) $(file <$(tilewright_gone)))
tilewright_reverse = $(if $1,$(call tilewright_reverse,$(wordlist 2,$(words $1),$1)) $(firstword $1))
tilewright_list := $(tilewright_spriteroot).clean
tilewright-clean:
	$(file >$(tilewright_list),$(call tilewright_lines,$(tilewright_made)))
	$(file >$(tilewright_list)-folders,$(call tilewright_lines,$(call tilewright_reverse,$(filter-out ./ $(tilewright_spriteroot),$(sort $(dir $(tilewright_made)))))))
	tr '\n' '\0' <'$(tilewright_list)' | xargs -0 rm -f --
	tr '\n' '\0' <'$(tilewright_list)-folders' | xargs -0 rmdir --ignore-fail-on-non-empty -- 2>/dev/null || true
	rm -f -- '$(tilewright_list)' '$(tilewright_list)-folders' '$(tilewright_record)' '$(tilewright_gone)'
	$(if $(tilewright_spriteroot),rmdir --ignore-fail-on-non-empty -- '$(tilewright_spritedir)')

.DEFAULT_GOAL := $(tilewright_goal)
