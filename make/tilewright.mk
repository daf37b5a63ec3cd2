# tilewright.mk: makes a sprite of every sprite sheet under a folder with
# one tilewright-batch run over the whole tree (tilewright-batch -r), which
# takes its threads from make's job slots. A game's Makefile sets the
# variables, then includes this file (GNU make 4.3 or newer):
#
#   TILEWRIGHT_SHEETS = art                      # a folder, searched recursively
#   TILEWRIGHT_SPRITES = build/sprites           # build/sprites/<path under art>.spr
#   TILEWRIGHT_FRAME_SIZE = 32 32                # every sheet without a size of its own
#   TILEWRIGHT_FRAME_SIZE.units/ = 96 96         # every sheet under art/units, at any depth
#   TILEWRIGHT_FRAME_SIZE.ui/icons.png = 16 8    # one sheet, by its path under art
#   TILEWRIGHT_FRAME_SIZES_FILE = art/frame-sizes  # more sizes, in a file of their own
#   include /usr/share/tilewright/tilewright.mk
#   all: tilewright-sprites
#   clean: tilewright-clean
#
# Optional: TILEWRIGHT_PATTERN, the sheets' file names, one glob or several
# (default *.png); TILEWRIGHT_BATCH, the program that writes the sprites
# (default: the tilewright-batch beside TILEWRIGHT when that is set,
# otherwise the one installed beside this file, <prefix>/bin for
# <prefix>/share/tilewright/tilewright.mk); TILEWRIGHT_BATCH_FLAGS, options
# for the run; TILEWRIGHT_STATE, the folder of the run's records. V=1 on
# make's command line shows the full command instead of one line per folder
# of sprites written. docs/make.md is the reference.
#
# It defines the targets tilewright-sprites and tilewright-clean, the
# variable TILEWRIGHT_SPRITE_FILES, every sprite's path, and a rule for
# every sprite, on which the includer's own rules run after the run. Its
# other names start with tilewright_. It leaves the includer's default goal
# and built-in rules as they were, and adds to the special targets only
# the sprites' pattern in .PRECIOUS, so that make never removes a sprite.
#
# Every rule of the tree is tilewright-batch's, in C++: which files are
# sheets, each one's frame size (the Makefile's, the frame-size file's and
# the default, checked there and reported in its own one-line messages),
# its sprite's path, what is out of date, which sprites of sheets that went
# to remove, and the records in the state folder. This file only names the
# inputs and runs it. It reads nothing from the state folder itself: a
# state folder in a shared folder could have been planted by another user,
# which the run checks before it reads a record and make cannot. So every
# make that needs a sprite runs the tree once, and the run decides what to
# write: a make with nothing to do starts that one process and writes
# nothing.

# Where this file is, taken before another include can change it.
tilewright_here := $(dir $(lastword $(MAKEFILE_LIST)))
tilewright_goal := $(.DEFAULT_GOAL)

# Grouped targets came with GNU make 4.3, the oldest make this is tested with.
ifeq ($(filter grouped-target,$(.FEATURES)),)
$(error tilewright.mk: GNU make $(MAKE_VERSION) is too old: this needs 4.3 or newer)
endif
ifeq ($(strip $(TILEWRIGHT_SHEETS)),)
$(error tilewright.mk: set TILEWRIGHT_SHEETS to the folder of the sheets before the include)
endif
ifeq ($(strip $(TILEWRIGHT_SPRITES)),)
$(error tilewright.mk: set TILEWRIGHT_SPRITES to the folder for the sprites before the include)
endif
$(foreach v,TILEWRIGHT_SHEETS TILEWRIGHT_SPRITES TILEWRIGHT_STATE TILEWRIGHT_FRAME_SIZES_FILE,$(if $(word 2,$($v)),$(error tilewright.mk: make cannot handle the blank in $v = $($v))))

TILEWRIGHT_PATTERN ?= *.png
TILEWRIGHT_BATCH_FLAGS ?=
ifeq ($(origin TILEWRIGHT_BATCH),undefined)
ifeq ($(origin TILEWRIGHT),undefined)
TILEWRIGHT_BATCH := $(abspath $(tilewright_here)../../bin/tilewright-batch)
else
TILEWRIGHT_BATCH = $(if $(findstring /,$(TILEWRIGHT)),$(dir $(TILEWRIGHT)))tilewright-batch
endif
endif

# Usage: $(call tilewright_path,VARIABLE)
# The variable's path, with a ~ in front as the shell takes it, and
# without ./ in front or a slash behind, as make names files.
tilewright_path = $(patsubst ./%,%,$(patsubst %/,%,$(patsubst ~/%,$(HOME)/%,$(patsubst ~,$(HOME),$(strip $($1))))))
tilewright_sheets := $(call tilewright_path,TILEWRIGHT_SHEETS)
tilewright_sprites := $(or $(call tilewright_path,TILEWRIGHT_SPRITES),/)
# Usage: $(call tilewright_quote,WORDS): each of WORDS in single quotes, for
# the shell; make starts the program itself when nothing else needs one.
tilewright_quote = $(foreach w,$1,'$(subst ','\'',$w)')
# Usage: $(call tilewright_size,VALUE): a frame size "W H" as the run takes
# it, WxH; what is no such size, the run's own check reports.
tilewright_size = $(subst $() ,x,$(strip $1))

# The run's inputs, each value quoted. The Makefile's sizes go by path,
# joined to the sheets' folder as make's current folder names it, in a
# fixed order; the run lets them win over the frame-size file's for the
# same path.
tilewright_sized = $(sort $(patsubst TILEWRIGHT_FRAME_SIZE.%,%,$(filter TILEWRIGHT_FRAME_SIZE.%,$(.VARIABLES))))
tilewright_inputs = $(foreach g,$(TILEWRIGHT_PATTERN),--pattern=$(call tilewright_quote,$g)) \
	$(if $(strip $(TILEWRIGHT_FRAME_SIZE)),-s $(call tilewright_quote,$(call tilewright_size,$(TILEWRIGHT_FRAME_SIZE)))) \
	$(if $(strip $(TILEWRIGHT_FRAME_SIZES_FILE)),--sizes=$(call tilewright_quote,$(call tilewright_path,TILEWRIGHT_FRAME_SIZES_FILE))) \
	$(foreach p,$(tilewright_sized),--size-of=$(call tilewright_quote,$(tilewright_sheets)/$p=$(call tilewright_size,$(TILEWRIGHT_FRAME_SIZE.$p))))
tilewright_target = -t $(call tilewright_quote,$(tilewright_sprites)) \
	$(if $(strip $(TILEWRIGHT_STATE)),--state=$(call tilewright_quote,$(call tilewright_path,TILEWRIGHT_STATE)))
# Usage: $(call tilewright_run,OPTIONS[,FLAGS]): the tree's command with
# OPTIONS, then FLAGS as the game wrote them. The /./ in the operand names
# each sprite by its sheet's path under the sheets' folder.
tilewright_run = $(strip $(TILEWRIGHT_BATCH) -r $1 $(tilewright_inputs) $2) -- $(call tilewright_quote,$(tilewright_sheets)/./)

# make's options as single letters, such as n for make -n, read as each
# recipe runs. The + in front of a command hands it make's job slots, and
# has make run it under make -n, -q and -t too; so under those the run
# writes nothing and lists what it would write (-n). Under make -q the
# command goes without its +: make runs nothing, and says that the sprites
# are out of date, as only the run could say that they are not. V=1 shows
# the commands, make -s nothing.
tilewright_flags = $(firstword -$(MAKEFLAGS))
tilewright_dry = $(if $(findstring n,$(tilewright_flags))$(findstring q,$(tilewright_flags))$(findstring t,$(tilewright_flags)),-n)
tilewright_plus = $(if $(findstring q,$(tilewright_flags)),,+)
tilewright_at = $(if $(filter 1,$(V)),,@)
tilewright_quiet = $(filter 1,$(V))$(findstring s,$(tilewright_flags))$(findstring q,$(tilewright_flags))

# The program is a prerequisite when TILEWRIGHT_BATCH names a file: then a
# rule of the includer's that makes it runs first.
tilewright_tool := $(if $(findstring /,$(TILEWRIGHT_BATCH)),$(TILEWRIGHT_BATCH),$(wildcard $(TILEWRIGHT_BATCH)))
tilewright_build = $(call tilewright_run,-u --delete $(tilewright_dry) \
	$(if $(tilewright_quiet)$(tilewright_dry),,--log-folders=SPRITE) $(tilewright_target),$(TILEWRIGHT_BATCH_FLAGS))
tilewright_clean = $(if $(tilewright_quiet),,$(info $()  CLEAN   $(tilewright_sprites)))$(strip \
	$(TILEWRIGHT_BATCH) --clean $(tilewright_dry) $(tilewright_target))
.PHONY: tilewright-sprites tilewright-clean
tilewright-sprites: $(tilewright_tool)
	$(tilewright_plus)$(tilewright_at)$(tilewright_build)
tilewright-clean: $(tilewright_tool)
	$(tilewright_plus)$(tilewright_at)$(tilewright_clean)

# The sprites' rules. A sprite waits for the run; its rule's recipe is
# empty, so make looks at the sprite again after the run, and a rule of the
# includer's on it runs only when the run wrote it. The + keeps make -t
# from touching a sprite into being. Every sprite the tree makes has a rule
# once a makefile reads TILEWRIGHT_SPRITE_FILES outside a recipe (where $@
# is empty; a recipe can make no rule), which the run lists (-n) once,
# refusing the names that make cannot carry in a rule. Any other sprite,
# such as one that a pattern rule of the includer's names, gets the
# pattern rule: it is an error if the run did not make it, and make keeps
# it, as it would remove an intermediate file.
tilewright_lister = $(call tilewright_run,-n --names=make -t $(call tilewright_quote,$(tilewright_sprites)))
tilewright_listing = $(patsubst ./%,%,$(sort $(shell $(tilewright_lister))))$(if $(filter 0,$(.SHELLSTATUS)),, \
	$(error tilewright.mk: $(TILEWRIGHT_BATCH) could not list the sprites for TILEWRIGHT_SPRITE_FILES))
tilewright_files = $(if $(tilewright_listed),,$(eval tilewright_listed := 1)$(eval tilewright_list := $$(tilewright_listing)))$(tilewright_list)
tilewright_rules = $(eval tilewright_g := $$(.DEFAULT_GOAL))$(eval $$(tilewright_files): tilewright-sprites ; +)$(eval .DEFAULT_GOAL := $$(tilewright_g))
# When the includer makes the program, and it is not made yet, the list
# outside a recipe is a target that makes it and then stops make, which a
# second make can read the list for.
tilewright_unmade := $(if $(findstring /,$(TILEWRIGHT_BATCH)),$(if $(wildcard $(TILEWRIGHT_BATCH)),,tilewright_unlisted))
tilewright_ruled = $(if $(tilewright_rulesmade),,$(eval tilewright_rulesmade := 1)$(tilewright_rules))$(tilewright_files)
TILEWRIGHT_SPRITE_FILES = $(if $@,$(tilewright_files),$(or $(tilewright_unmade),$(tilewright_ruled)))
.PHONY: tilewright_unlisted
tilewright_unlisted: $(tilewright_tool)
	$(error tilewright.mk: a makefile read TILEWRIGHT_SPRITE_FILES before $(TILEWRIGHT_BATCH) was made, which lists them: run make again)
tilewright_pattern := $(patsubst ./%,%,$(tilewright_sprites)/%.spr)
.PRECIOUS: $(tilewright_pattern)
$(tilewright_pattern): tilewright-sprites
	+$(if $(tilewright_dry)$(wildcard $@),,$(error tilewright.mk: no sheet under $(TILEWRIGHT_SHEETS) makes $@))

.DEFAULT_GOAL := $(tilewright_goal)
